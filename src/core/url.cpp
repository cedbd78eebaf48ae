/*
 * Parses addresses with libcurl's URL API. normalize_service_url trims the text, parses it with
 * any scheme allowed, keeps only http and https, lower-cases the host, clears the query and
 * fragment, and reads the URL back without a default port or trailing slashes. url_scheme_and_host
 * only reads out the scheme and host. Each string libcurl hands out goes through take, which
 * copies it and releases libcurl's copy.
 */
#include "core/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "core/curl_url.hpp"

namespace core {
namespace {

using UrlHandle = CurlUrl;

// A null pointer gives "", and the pointer is passed to curl_free either way.
std::string take(char* p) {
    std::string s = p ? p : "";
    curl_free(p);
    return s;
}

// The same six characters C's isspace accepts in the C locale, without depending on the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Only ASCII letters change; every other byte stays as it is.
std::string lower_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

// For example, "mailto:x" gives "mailto", "C:\dir" gives "C", and "1http:" gives "". The letter
// case is kept as written.
std::string leading_url_scheme(std::string_view text) {
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (text.empty() || !alpha(text[0])) return "";
    std::size_t i = 0;
    while (i < text.size() && (alpha(text[i]) || (text[i] >= '0' && text[i] <= '9') || text[i] == '+' ||
                               text[i] == '-' || text[i] == '.'))
        ++i;
    // Text that never reaches a ":" (such as "example.com") has no scheme.
    if (i == text.size() || text[i] != ':') return "";
    return std::string(text.substr(0, i));
}

Result<std::string> normalize_service_url(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    const std::string bad = "服务地址格式无效。";
    UrlHandle url(curl_url());
    // curl_url() gives a null handle when it cannot allocate one; text that was only whitespace is
    // empty after trimming.
    if (!url || text.empty()) return fail(bad);
    // Other schemes parse too, so that they are refused with the scheme text rather than as bad input.
    if (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        // Addresses without "//" ("mailto:x", "javascript:…") are addresses of another scheme too.
        const std::string scheme = lower_ascii(leading_url_scheme(text));
        // The scheme is lower-cased first, so an "HTTP:" address that fails to parse is reported
        // as malformed, not as a wrong scheme.
        if (!scheme.empty() && scheme != "http" && scheme != "https") return fail("服务地址必须是 HTTP 或 HTTPS。");
        return fail(bad);
    }
    char* raw = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return fail(bad);
    std::string scheme = take(raw);
    if (scheme != "http" && scheme != "https") return fail("服务地址必须是 HTTP 或 HTTPS。");
    raw = nullptr;
    if (curl_url_get(url.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return fail(bad);
    std::string host = take(raw);
    if (host.empty()) return fail(bad);
    // Host names compare without regard to case; write them in lower case as browsers do.
    host = lower_ascii(host);
    // The host is written back in lower case, and passing nullptr clears the query and the
    // fragment.
    if (curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK)
        return fail(bad);
    raw = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &raw, CURLU_NO_DEFAULT_PORT) != CURLUE_OK) return fail(bad);
    std::string out = take(raw);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

// Unlike normalize_service_url, this does not trim. A URL from which libcurl cannot read a host
// gives nothing.
std::optional<UrlOrigin> url_scheme_and_host(std::string_view text) {
    UrlHandle url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    UrlOrigin origin;
    char* raw = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return std::nullopt;
    origin.scheme = lower_ascii(take(raw));
    raw = nullptr;
    if (curl_url_get(url.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return std::nullopt;
    origin.host = lower_ascii(take(raw));
    return origin;
}

}  // namespace core
