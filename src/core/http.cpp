#include "core/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string_view>

namespace core {

namespace {

void ensure_curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

void remove_headers(HttpHeaders& headers, std::initializer_list<std::string_view> names) {
    std::erase_if(headers, [&](const auto& h) {
        return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return iequals(h.first, n); });
    });
}

// A header name or value with a line break or NUL would smuggle extra lines into the request.
bool header_is_clean(const std::pair<std::string, std::string>& h) {
    auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    return !h.first.empty() && std::none_of(h.first.begin(), h.first.end(), bad) &&
           h.first.find(':') == std::string::npos && std::none_of(h.second.begin(), h.second.end(), bad);
}

struct UrlHandle {
    CURLU* u = curl_url();
    ~UrlHandle() { curl_url_cleanup(u); }
    UrlHandle() = default;
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;

    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
        std::string s = out;
        curl_free(out);
        return s;
    }
};

// "scheme://host:port" with the default port filled in; empty when the URL does not parse.
std::string origin_of(const std::string& url) {
    UrlHandle h;
    if (!h.u || curl_url_set(h.u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    auto scheme = h.get(CURLUPART_SCHEME);
    auto host = h.get(CURLUPART_HOST);
    auto port = h.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return {};
    return lower(*scheme) + "://" + lower(*host) + ":" + *port;
}

Result<std::string> resolve_location(const std::string& base, const std::string& location) {
    UrlHandle h;
    if (!h.u) return fail("out of memory");
    CURLUcode rc = curl_url_set(h.u, CURLUPART_URL, base.c_str(), 0);
    if (rc == CURLUE_OK)
        rc = curl_url_set(h.u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
    if (rc != CURLUE_OK) return fail(std::string("invalid redirect location: ") + curl_url_strerror(rc));
    auto url = h.get(CURLUPART_URL);
    if (!url) return fail("invalid redirect location");
    return *url;
}

bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The English cause of a transport failure, in words the user-text table recognises.
std::string transport_error(CURLcode rc, const char* errbuf) {
    std::string detail = errbuf && *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return "operation timed out";
        case CURLE_COULDNT_CONNECT:
            return "connection refused";
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "name could not be resolved";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return "ssl connection failed: " + detail;
        case CURLE_TOO_MANY_REDIRECTS:
            return "too many redirects";
        default:
            return detail;
    }
}

// State of one request/answer exchange (one hop of a redirect chain).
struct Exchange {
    CURL* easy = nullptr;
    HttpResponse response;
    const HttpSink* sink = nullptr;  // only for downloads
    const HttpProgress* progress = nullptr;
    const HttpHeadCheck* check = nullptr;
    bool streaming = false;  // the final 2xx head has arrived: the body goes to the sink
    std::uint64_t received = 0;
    std::optional<std::string> stop_text;  // why the head check stopped the transfer
};

std::string effective_url(CURL* easy) {
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    return url ? std::string(url) : std::string();
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t len = size * count;
    std::string_view line(data, len);
    auto& headers = ex->response.headers;
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: the headers of an interim (1xx) answer are not the final ones.
        headers.clear();
        return len;
    }
    std::string_view t = trim(line);
    if (t.empty()) {
        long status = 0;
        curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
        if (ex->sink && status >= 200 && status < 300 && !ex->streaming) {
            ex->streaming = true;
            if (ex->check && *ex->check) {
                HttpResponse head;
                head.status = status;
                head.headers = headers;
                head.effective_url = effective_url(ex->easy);
                Status verdict = (*ex->check)(head);
                if (!verdict) {
                    ex->stop_text = verdict.error();
                    return 0;
                }
            }
        }
        return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
        headers.back().second += " ";
        headers.back().second += t;  // obsolete line folding
        return len;
    }
    auto colon = t.find(':');
    if (colon == std::string_view::npos) return len;
    headers.emplace_back(std::string(trim(t.substr(0, colon))), std::string(trim(t.substr(colon + 1))));
    return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t len = size * count;
    if (!ex->streaming) {
        ex->response.body.append(data, len);
        return len;
    }
    if (!(*ex->sink)(data, len)) return 0;
    ex->received += len;
    if (ex->progress && *ex->progress) {
        curl_off_t total = -1;
        curl_easy_getinfo(ex->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        (*ex->progress)(ex->received, total > 0 ? static_cast<std::uint64_t>(total) : 0);
    }
    return len;
}

struct EasyHandle {
    CURL* h = curl_easy_init();
    curl_slist* list = nullptr;
    ~EasyHandle() {
        if (h) curl_easy_cleanup(h);
        curl_slist_free_all(list);
    }
    EasyHandle() = default;
    EasyHandle(const EasyHandle&) = delete;
    EasyHandle& operator=(const EasyHandle&) = delete;
    bool add(const std::string& line) {
        curl_slist* n = curl_slist_append(list, line.c_str());
        if (!n) return false;
        list = n;
        return true;
    }
};

struct Hop {
    std::string method;
    std::string url;
    HttpHeaders headers;
    std::optional<std::string> body;
};

// One exchange without following redirects.
Result<HttpResponse> perform_hop(const Hop& hop, std::chrono::milliseconds remaining,
                                 std::chrono::milliseconds connect_timeout, Exchange& ex) {
    EasyHandle easy;
    if (!easy.h) return fail("could not create an HTTP transfer");
    ex.easy = easy.h;

    for (const auto& [name, value] : hop.headers) {
        // "Name;" is curl's form for a header sent with an empty value.
        if (!easy.add(value.empty() ? name + ";" : name + ": " + value)) return fail("out of memory");
    }
    // Nothing but the caller's headers: switch off the ones curl would add on its own.
    for (const char* automatic : {"Accept", "Expect", "Content-Type"}) {
        if (!has_header(hop.headers, automatic) && !easy.add(std::string(automatic) + ":")) return fail("out of memory");
    }

    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = easy.h;
    curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // HTTP/1.1 keeps header names exactly as given (HTTP/2 would lower-case them).
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(remaining, connect_timeout).count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.list);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

    if (hop.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body->data());
        if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else if (hop.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (hop.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }

    CURLcode rc = curl_easy_perform(h);
    if (ex.stop_text) return fail(*ex.stop_text);
    if (rc != CURLE_OK) return fail(transport_error(rc, errbuf));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.response.status);
    ex.response.effective_url = effective_url(h);
    return std::move(ex.response);
}

Result<HttpResponse> perform(const HttpClientOptions& options, const HttpRequest& request, const HttpSink* sink,
                             const HttpProgress* progress, const HttpHeadCheck* check) {
    ensure_curl_global();
    using namespace std::chrono;
    for (const auto& h : request.headers) {
        if (!header_is_clean(h)) return fail("invalid HTTP header: " + h.first);
    }
    const auto deadline = steady_clock::now() + options.total_timeout;
    Hop hop{request.method.empty() ? std::string("GET") : request.method, request.url, request.headers, request.body};

    for (int redirects = 0;; ++redirects) {
        auto remaining = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (remaining.count() <= 0) return fail("operation timed out");
        Exchange ex;
        ex.sink = sink;
        ex.progress = progress;
        ex.check = check;
        auto answer = perform_hop(hop, remaining, options.connect_timeout, ex);
        if (!answer) return answer;
        HttpResponse& response = answer.value();

        if (options.max_redirects <= 0 || !is_followed_redirect(response.status)) return answer;
        auto location = response.header("Location");
        if (!location || trim(*location).empty()) return answer;
        if (redirects >= options.max_redirects) return fail("too many redirects");

        auto next = resolve_location(response.effective_url.empty() ? hop.url : response.effective_url,
                                     std::string(trim(*location)));
        if (!next) return fail(next.error());

        // As browsers do: 303 turns everything but HEAD into a GET, 301/302 turn POST into GET;
        // 307/308 repeat the request unchanged.
        if ((response.status == 303 && hop.method != "HEAD") ||
            ((response.status == 301 || response.status == 302) && hop.method == "POST")) {
            hop.method = "GET";
            hop.body.reset();
            remove_headers(hop.headers, {"Content-Type", "Content-Length"});
        }
        // Credentials never follow a redirect to another origin (and stay dropped afterwards).
        std::string from = origin_of(hop.url), to = origin_of(next.value());
        if (from.empty() || from != to) {
            remove_headers(hop.headers,
                           {"Authorization", "Cookie", "New-Api-User", "X-Auth-Session", "Proxy-Authorization"});
        }
        hop.url = std::move(next.value());
    }
}

}  // namespace

std::vector<std::string> HttpResponse::header_values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) out.push_back(v);
    }
    return out;
}

std::optional<std::string> HttpResponse::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(options) { ensure_curl_global(); }

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
    return perform(options_, request, nullptr, nullptr, nullptr);
}

Result<HttpResponse> HttpClient::download(const HttpRequest& request, const HttpSink& sink,
                                          const HttpProgress& progress, const HttpHeadCheck& check) const {
    if (!sink) return fail("no destination for the download");
    return perform(options_, request, &sink, &progress, &check);
}

}  // namespace core
