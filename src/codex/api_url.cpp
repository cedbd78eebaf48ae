#include "codex/api_url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <memory>
#include <optional>

#include "core/curl_url.hpp"
#include "core/url.hpp"

namespace codex {

namespace {

// The host of an absolute URL as the parser writes it (IPv4 numbers normalised, IPv6 in brackets).
std::optional<std::string> url_host(const std::string& url) {
    core::CurlUrl u = core::make_curl_url();
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* raw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
    std::string host = raw;
    curl_free(raw);
    return host;
}

bool is_loopback_host(std::string host) {
    for (auto& c : host) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (host == "localhost" || host == "127.0.0.1") return true;
    // Any spelling of the IPv6 loopback address ("[::1]", "[0:0:0:0:0:0:0:1]", ...).
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        std::string inner = host.substr(1, host.size() - 2);
        in6_addr addr{};
        if (inet_pton(AF_INET6, inner.c_str(), &addr) == 1) return IN6_IS_ADDR_LOOPBACK(&addr);
    }
    return false;
}

}  // namespace

core::Result<std::string> normalize_api_url(std::string_view text) {
    auto url = core::normalize_service_url(text);
    if (!url) return url;
    auto host = url_host(*url);
    if (!host) return core::fail("API 请求地址无效。");
    if (is_loopback_host(*host)) return core::fail("API 请求地址无效或需要本地路由。");
    return url;
}

}  // namespace codex
