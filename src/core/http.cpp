/*
 * Sends HTTP requests through libcurl one hop at a time. perform checks the header lines, sets up
 * a cookie share for the request and hands off to follow_redirects, which runs perform_hop for
 * each hop and decides from each 3xx answer whether to go on, and with which method, body and
 * headers. perform_hop wires an Exchange into curl's header, body and progress callbacks;
 * on_header and on_body decide per answer whether the body is buffered under a size limit or
 * streamed to a sink, and record in stop_text why they stopped. download_file builds on download:
 * its head check creates an exclusive temporary file, its sink writes to it, and settle renames
 * the finished file.
 */
#include "core/http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "core/curl_url.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/unique_fd.hpp"

namespace core {

namespace {

void ensure_curl_global() {
    // curl_global_init must run before any other curl call and is not thread-safe on its own, so
    // call_once makes it run once even when several clients start at the same time.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
    // The cast to unsigned char keeps tolower defined for bytes above 127. Strings of different
    // lengths are unequal before any character is compared.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    // Only space, tab, CR and LF count as blanks, which covers the line endings curl passes to the
    // header callback.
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
    // Header names compare case-insensitively, so "content-type" counts as Content-Type.
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

void remove_headers(HttpHeaders& headers, std::initializer_list<std::string_view> names) {
    // Removes every header whose name matches any of `names`, not only the first, keeping the
    // order of the rest.
    std::erase_if(headers, [&](const auto& h) {
        return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return iequals(h.first, n); });
    });
}

// A header name or value with a line break or NUL would smuggle extra lines into the request.
bool header_is_clean(const std::pair<std::string, std::string>& h) {
    // A ':' in the name or an empty name would shift where the server splits name from value;
    // either one fails the check along with the line breaks.
    auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    return !h.first.empty() && std::none_of(h.first.begin(), h.first.end(), bad) &&
           h.first.find(':') == std::string::npos && std::none_of(h.second.begin(), h.second.end(), bad);
}

struct UrlHandle {
    // `u` is the raw handle of `owner` and is null when no URL handle could be made, so every user
    // tests `u` before calling set.
    CurlUrl owner = make_curl_url();
    CURLU* u = owner.get();

    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        char* out = nullptr;
        // curl allocates the part, so it is copied into a std::string and released with curl_free.
        // A missing part or an error gives nullopt.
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

// http://host to https://host on the default ports: the same server asking for TLS, which
// credentials may follow (they become better protected, not exposed to anyone new).
bool is_https_upgrade(const std::string& from, const std::string& to) {
    UrlHandle a, b;
    if (!a.u || !b.u || curl_url_set(a.u, CURLUPART_URL, from.c_str(), 0) != CURLUE_OK ||
        curl_url_set(b.u, CURLUPART_URL, to.c_str(), 0) != CURLUE_OK) {
        return false;
    }
    auto from_scheme = a.get(CURLUPART_SCHEME), to_scheme = b.get(CURLUPART_SCHEME);
    auto from_host = a.get(CURLUPART_HOST), to_host = b.get(CURLUPART_HOST);
    auto from_port = a.get(CURLUPART_PORT, CURLU_DEFAULT_PORT), to_port = b.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!from_scheme || !to_scheme || !from_host || !to_host || !from_port || !to_port) return false;
    return lower(*from_scheme) == "http" && lower(*to_scheme) == "https" && lower(*from_host) == lower(*to_host) &&
           *from_port == "80" && *to_port == "443";
}

Result<std::string> resolve_location(const std::string& base, const std::string& location) {
    UrlHandle h;
    if (!h.u) return fail("内存不足，无法发送请求。");
    CURLUcode rc = curl_url_set(h.u, CURLUPART_URL, base.c_str(), 0);
    if (rc == CURLUE_OK)
        rc = curl_url_set(h.u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
    if (rc != CURLUE_OK) return fail(std::string("invalid redirect location: ") + curl_url_strerror(rc));
    auto url = h.get(CURLUPART_URL);
    if (!url) return fail("服务器返回的跳转地址无效。");
    return *url;
}

bool is_followed_redirect(long status) {
    // 300 and 304 are not redirects to follow, so their answer is returned to the caller as is.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The cause of a transport failure: in the English words the user-text table turns into its
// sentences where one fits, else in Chinese.
std::string transport_error(CURLcode rc, const char* errbuf) {
    // curl's error buffer holds a more specific message than curl_easy_strerror; the generic text
    // is used only when the buffer is empty.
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
        // The connection went away before the answer was complete: a connection failure to the
        // user, in the words the user-text table gives the connection sentence for.
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return "fetch failed: the connection was closed before the answer was complete (" + detail + ")";
        default:
            // No sentence of the user-text table fits; the page shows Chinese.
            return "网络请求失败，请检查网络后重试。";
    }
}

// Process-wide, so one call to abort_all_requests reaches every transfer on every thread.
std::atomic<bool> g_requests_aborted{false};

// curl calls this at least once a second while a transfer runs, also while it waits for data.
int on_transfer_info(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A non-zero return makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK. A relaxed load
    // is enough because only the flag itself is read.
    return g_requests_aborted.load(std::memory_order_relaxed) ? 1 : 0;
}

// State of one request/answer exchange (one hop of a redirect chain).
struct Exchange {
    // Set by perform_hop before the transfer, so the callbacks can ask curl for the status code,
    // length and URL.
    CURL* easy = nullptr;
    HttpResponse response;
    const HttpSink* sink = nullptr;  // only for downloads
    const HttpProgress* progress = nullptr;
    const HttpHeadCheck* check = nullptr;
    bool streaming = false;  // the final 2xx head has arrived: the body goes to the sink
    // Bytes handed to the sink so far; the progress callback gets this count.
    std::uint64_t received = 0;
    std::size_t max_body = kDefaultMaxBodyBytes;  // limit of the body kept in `response`
    bool head_only = false;                       // a HEAD request: a Content-Length brings no body
    std::optional<std::string> stop_text;  // why the head check or the size limit stopped it
};

std::string effective_url(CURL* easy) {
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    return url ? std::string(url) : std::string();
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    // curl calls this once for each header line, status line and blank end-of-head line, for every
    // answer of the hop, interim 1xx answers included.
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
    // The blank line ends a head. Here the size limit and the head check run before any body byte
    // arrives.
    if (t.empty()) {
        long status = 0;
        curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
        const bool to_sink = ex->sink && status >= 200 && status < 300;
        curl_off_t announced = -1;
        curl_easy_getinfo(ex->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        // Example: with max_body at 4 MiB, a buffered 200 answer announcing 5 MiB stops here. A
        // 1xx head is skipped by status >= 200, and a HEAD request never gets the body its length
        // announces.
        if (!to_sink && !ex->head_only && status >= 200 && announced > 0 &&
            static_cast<std::uint64_t>(announced) > ex->max_body) {
            ex->stop_text = body_too_large_text(ex->max_body);  // refused before its first byte
            // Returning less than `len` makes curl end the transfer with an error. perform_hop
            // reports stop_text in place of that error.
            return 0;
        }
        // `streaming` turns on once per exchange, so the head check runs only for the first 2xx
        // head. After this, on_body hands bytes to the sink instead of buffering them.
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
    // A line starting with a blank continues the previous header; without a previous header it
    // falls through and is parsed as a header of its own.
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
        headers.back().second += " ";
        headers.back().second += t;  // obsolete line folding
        return len;
    }
    auto colon = t.find(':');
    if (colon == std::string_view::npos) return len;
    // Example: "Content-Type:  text/html \r\n" gives ("Content-Type", "text/html"). A line without
    // a colon is dropped.
    headers.emplace_back(std::string(trim(t.substr(0, colon))), std::string(trim(t.substr(colon + 1))));
    return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t len = size * count;
    // Buffered mode: a non-2xx answer of a download, or any answer of send.
    if (!ex->streaming) {
        // body.size() never exceeds max_body, because a chunk that would pass it is refused, so
        // the subtraction cannot wrap. Example: limit 100, 90 held, a chunk of 20 is over the 10
        // left, so it stops.
        if (len > ex->max_body - ex->response.body.size()) {
            ex->stop_text = body_too_large_text(ex->max_body);
            return 0;
        }
        ex->response.body.append(data, len);
        return len;
    }
    // A false return from the sink becomes a failed transfer, and its reason is whatever the sink
    // recorded.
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
    // The header list must outlive the transfer, because CURLOPT_HTTPHEADER keeps only a pointer
    // to it. It is freed with the handle.
    curl_slist* list = nullptr;
    ~EasyHandle() {
        if (h) curl_easy_cleanup(h);
        curl_slist_free_all(list);
    }
    EasyHandle() = default;
    EasyHandle(const EasyHandle&) = delete;
    EasyHandle& operator=(const EasyHandle&) = delete;
    bool add(const std::string& line) {
        // If the append fails, `list` keeps its earlier entries, so they are still freed by the
        // destructor.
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

// Whether a cookie line (curl's cookie-file form; the fifth field is the expiry, 0 for a session
// cookie) has expired.
bool expired(const std::string& line, long long now) {
    std::size_t pos = 0;
    // Skips the four tab-separated fields before the expiry. A line with fewer tabs is treated as
    // not expired, and the "#HttpOnly_" prefix changes no field count.
    for (int field = 0; field < 4; ++field) {
        pos = line.find('\t', pos);
        if (pos == std::string::npos) return false;
        ++pos;
    }
    long long expiry = 0;
    // Example: expiry "100" with now 200 is expired. Expiry 0 means a session cookie, which never
    // counts as expired here.
    for (; pos < line.size() && line[pos] >= '0' && line[pos] <= '9'; ++pos) expiry = expiry * 10 + (line[pos] - '0');
    return expiry != 0 && expiry <= now;
}

// The cookie store of one request, shared by the handles of its hops (curl's share interface),
// so that a cookie set on one hop is sent on the next by curl's own rules.
class CookieStore {
public:
    CookieStore() : share_(curl_share_init()) {
        // Only cookie data is shared. Every handle of the request runs on the same thread, so no
        // lock callbacks are set.
        if (share_) curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }
    ~CookieStore() {
        if (share_) curl_share_cleanup(share_);
    }
    CookieStore(const CookieStore&) = delete;
    CookieStore& operator=(const CookieStore&) = delete;
    explicit operator bool() const { return share_ != nullptr; }

    // Lets a transfer read and write the store.
    void attach(CURL* h) const {
        curl_easy_setopt(h, CURLOPT_SHARE, share_);
        curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // switches the engine on; reads no file
    }
    void load(const CookieJar& jar) const {
        // Setting CURLOPT_COOKIELIST needs an easy handle; this scratch one sets the shared store
        // and is then thrown away.
        EasyHandle scratch;
        if (!scratch.h) return;
        curl_easy_setopt(scratch.h, CURLOPT_SHARE, share_);
        for (const auto& line : jar) {
            // A line containing a newline is skipped, since curl would read it as more than one
            // cookie.
            if (line.find('\n') == std::string::npos) curl_easy_setopt(scratch.h, CURLOPT_COOKIELIST, line.c_str());
        }
    }
    CookieJar lines() const {
        CookieJar out;
        EasyHandle scratch;
        if (!scratch.h) return out;
        curl_easy_setopt(scratch.h, CURLOPT_SHARE, share_);
        curl_slist* list = nullptr;
        // The list returned by CURLINFO_COOKIELIST belongs to the caller and is freed below.
        if (curl_easy_getinfo(scratch.h, CURLINFO_COOKIELIST, &list) != CURLE_OK) return out;
        // The engine drops an expired cookie only at its next change; the jar never keeps one.
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
        for (curl_slist* l = list; l; l = l->next) {
            std::string line = l->data;
            if (!expired(line, now)) out.push_back(std::move(line));
        }
        curl_slist_free_all(list);
        return out;
    }

private:
    CURLSH* share_;
};

// One exchange without following redirects.
Result<HttpResponse> perform_hop(const Hop& hop, std::chrono::milliseconds remaining,
                                 std::chrono::milliseconds connect_timeout, const CookieStore* cookies, Exchange& ex) {
    EasyHandle easy;
    if (!easy.h) return fail("无法创建网络请求。");
    // The callbacks reach the handle through `ex`.
    ex.easy = easy.h;
    if (cookies) cookies->attach(easy.h);

    for (const auto& [name, value] : hop.headers) {
        // "Name;" is curl's form for a header sent with an empty value.
        if (!easy.add(value.empty() ? name + ";" : name + ": " + value)) return fail("内存不足，无法发送请求。");
    }
    // Nothing but the caller's headers: switch off the ones curl would add on its own.
    for (const char* automatic : {"Accept", "Expect", "Content-Type"}) {
        // "Name:" with nothing after it removes curl's own header. A header the caller gave is
        // left as is.
        if (!has_header(hop.headers, automatic) && !easy.add(std::string(automatic) + ":")) return fail("内存不足，无法发送请求。");
    }

    // curl writes to this buffer during curl_easy_perform; transport_error reads it afterwards, so
    // it lives until the function returns.
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = easy.h;
    curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Redirects are handled by follow_redirects, so curl must hand back each 3xx answer.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // HTTP/1.1 keeps header names exactly as given (HTTP/2 would lower-case them).
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // `remaining` is what is left of the whole request's deadline, so later hops get less time.
    // The connect limit is never longer than that.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(remaining, connect_timeout).count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.list);
    // Keeps a proxy's CONNECT answer out of on_header, so its status line does not pass for the
    // server's.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_transfer_info);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    if (hop.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body->data());
        // A body with another method, such as PUT, keeps curl's body handling but sends that
        // method's name.
        if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else if (hop.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (hop.method == "POST") {
        // POST without a body sends an empty one, which gives Content-Length 0.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }

    // A request started after the abort fails here without opening a connection.
    if (g_requests_aborted.load()) return fail(kRequestsAborted);
    CURLcode rc = curl_easy_perform(h);
    // stop_text comes first: a callback that returned 0 shows up in `rc` as a write error, which
    // would hide the real reason.
    if (ex.stop_text) return fail(*ex.stop_text);
    if (rc == CURLE_ABORTED_BY_CALLBACK && g_requests_aborted.load()) return fail(kRequestsAborted);
    if (rc != CURLE_OK) return fail(transport_error(rc, errbuf));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.response.status);
    ex.response.effective_url = effective_url(h);
    // The response is moved out of `ex`, which is not read again after this.
    return std::move(ex.response);
}

bool is_credential_header(const std::string& name) {
    // Compared case-insensitively through iequals. Any of these names on the original request
    // keeps redirects on its origin.
    static constexpr const char* kCredentials[] = {"Authorization", "Cookie", "New-Api-User", "X-Auth-Session",
                                                   "Proxy-Authorization"};
    return std::any_of(std::begin(kCredentials), std::end(kCredentials),
                       [&](const char* credential) { return iequals(name, credential); });
}

Result<HttpResponse> follow_redirects(const HttpClientOptions& options, const HttpRequest& request,
                                      const CookieStore* cookies, const HttpSink* sink, const HttpProgress* progress,
                                      const HttpHeadCheck* check) {
    using namespace std::chrono;
    // One deadline for the whole chain of hops, not one per hop.
    const auto deadline = steady_clock::now() + options.total_timeout;
    Hop hop{request.method.empty() ? std::string("GET") : request.method, request.url, request.headers, request.body};
    // What must never reach another origin: the body (a password, say) and the session's
    // credentials. The other server's answer would otherwise also be taken for this server's.
    const bool sends_cookies = request.cookies && request.send_cookies && !request.cookies->empty();
    // Worked out once from the original request. It still holds after a 303 rewrite drops the
    // body, because the credential headers and cookies go along.
    const bool guarded = request.body.has_value() || sends_cookies ||
                         std::any_of(request.headers.begin(), request.headers.end(),
                                     [](const auto& h) { return is_credential_header(h.first); });

    // `redirects` counts the hops followed so far. With max_redirects 10, a 3xx arriving when 10
    // have already been followed fails with "too many redirects".
    for (int redirects = 0;; ++redirects) {
        auto remaining = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (remaining.count() <= 0) return fail("operation timed out");
        Exchange ex;
        ex.sink = sink;
        ex.progress = progress;
        ex.check = check;
        ex.max_body = options.max_body_bytes;
        ex.head_only = hop.method == "HEAD";
        auto answer = perform_hop(hop, remaining, options.connect_timeout, cookies, ex);
        if (!answer) return answer;
        HttpResponse& response = answer.value();

        if (!is_followed_redirect(response.status)) return answer;
        auto location = response.header("Location");
        if (!location || trim(*location).empty()) return answer;
        // The relative Location resolves against the URL curl actually reached, falling back to
        // the hop's URL.
        auto next = resolve_location(response.effective_url.empty() ? hop.url : response.effective_url,
                                     std::string(trim(*location)));
        const std::string from = origin_of(hop.url), to = next ? origin_of(next.value()) : std::string();
        const bool same_server = next && !from.empty() && (from == to || is_https_upgrade(hop.url, next.value()));
        // Not following: the 3xx is returned, unless refuse_foreign_redirects turns a foreign
        // redirect of a guarded request into the refusal error.
        if (options.max_redirects <= 0) {
            if (options.refuse_foreign_redirects && next && !same_server && guarded)
                return fail(kCrossOriginRedirectRefused);
            return answer;
        }
        if (redirects >= options.max_redirects) return fail("too many redirects");
        // A Location that does not parse counts only when the redirect would be followed; the
        // max_redirects 0 path returns the 3xx instead.
        if (!next) return fail(next.error());
        if (!same_server && guarded) return fail(kCrossOriginRedirectRefused);
        if (!redirect_allowed(options.redirects, hop.url, next.value())) return fail(kRedirectLeavesHost);

        // As browsers do: 303 turns everything but HEAD into a GET, 301/302 turn POST into GET;
        // 307/308 repeat the request unchanged.
        if ((response.status == 303 && hop.method != "HEAD") ||
            ((response.status == 301 || response.status == 302) && hop.method == "POST")) {
            hop.method = "GET";
            hop.body.reset();
            // The body is gone, so the headers that described it go too; every other header,
            // credentials included, is kept.
            remove_headers(hop.headers, {"Content-Type", "Content-Length"});
        }
        hop.url = std::move(next.value());
    }
}

Result<HttpResponse> perform(const HttpClientOptions& options, const HttpRequest& request, const HttpSink* sink,
                             const HttpProgress* progress, const HttpHeadCheck* check) {
    ensure_curl_global();
    // Each header is checked before any cookie store or connection is made; the first bad one
    // names the failure.
    for (const auto& h : request.headers) {
        if (!header_is_clean(h)) return fail("请求头无效：" + h.first);
    }
    if (!request.cookies) return follow_redirects(options, request, nullptr, sink, progress, check);

    CookieStore store;
    if (!store) return fail("无法创建网络请求。");
    // With send_cookies false the store starts empty, so no cookie is sent, yet Set-Cookie answers
    // still fill it.
    if (request.send_cookies) store.load(*request.cookies);
    // The jar is written back whether the answer succeeded or failed, so cookies from hops before
    // a failure are kept.
    auto answer = follow_redirects(options, request, &store, sink, progress, check);
    if (request.send_cookies) {
        *request.cookies = store.lines();
    } else {
        // Nothing was sent, so the jar did not take part; what the answers set is added to it,
        // each cookie replacing the one of the same domain, path and name.
        CookieStore merged;
        if (merged) {
            merged.load(*request.cookies);
            // Loading the answers' cookies second lets them replace the jar's cookies of the same
            // domain, path and name.
            merged.load(store.lines());
            *request.cookies = merged.lines();
        }
    }
    return answer;
}

}  // namespace

// Stored with sequential consistency, so a request that begins after this call sees the flag in
// its check before curl_easy_perform.
void abort_all_requests(bool abort) { g_requests_aborted.store(abort); }

std::string body_too_large_text(std::size_t limit) {
    constexpr std::size_t mib = 1024u * 1024u;
    // Example: 4194304 gives "4 MiB", and 1000 gives "1000" followed by the Chinese word for
    // bytes.
    const std::string size = limit % mib == 0 ? std::to_string(limit / mib) + " MiB" : std::to_string(limit) + " 字节";
    return "服务器返回的数据超过 " + size + "，已停止读取。";
}

std::vector<std::string> HttpResponse::header_values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
        // Every match in arrival order. header below gives only the first.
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

// perform also calls ensure_curl_global, so either entry point initialises curl.
HttpClient::HttpClient(HttpClientOptions options) : options_(options) { ensure_curl_global(); }

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
    // With no sink every answer is buffered, and a null progress or check is simply never called.
    return perform(options_, request, nullptr, nullptr, nullptr);
}

Result<HttpResponse> HttpClient::download(const HttpRequest& request, const HttpSink& sink,
                                          const HttpProgress& progress, const HttpHeadCheck& check) const {
    // An empty sink could not be called while streaming, so it is refused before any request.
    if (!sink) return fail("下载没有保存位置。");
    return perform(options_, request, &sink, &progress, &check);
}

std::string mebibytes_text(std::uint64_t bytes) {
    char buf[32];
    // Example: 13107200 bytes gives "12.5".
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
    return buf;
}

bool redirect_allowed(RedirectRule rule, const std::string& from, const std::string& to) {
    // Any allows every target, even one that does not parse; the other rules refuse unparsable
    // URLs.
    if (rule == RedirectRule::Any) return true;
    UrlHandle a, b;
    if (!a.u || !b.u || curl_url_set(a.u, CURLUPART_URL, from.c_str(), 0) != CURLUE_OK ||
        curl_url_set(b.u, CURLUPART_URL, to.c_str(), 0) != CURLUE_OK)
        return false;
    auto from_scheme = a.get(CURLUPART_SCHEME), to_scheme = b.get(CURLUPART_SCHEME);
    if (!from_scheme || !to_scheme) return false;
    const std::string fs = lower(*from_scheme), ts = lower(*to_scheme);
    if (ts != "https" && ts != "http") return false;
    // Example: https to http is refused under both NoDowngrade and HttpsElsewhere.
    if (fs == "https" && ts != "https") return false;
    if (rule == RedirectRule::NoDowngrade || ts == "https") return true;
    // Plain http only within the host it began on.
    auto from_host = a.get(CURLUPART_HOST), to_host = b.get(CURLUPART_HOST);
    return from_host && to_host && lower(*from_host) == lower(*to_host);
}

namespace {

// "stem (n).ext" for n = 1..9999, then "stem-<uuid>.ext", split at the last ".".
std::string numbered_name(const std::string& name, int n) {
    const auto dot = name.rfind('.');
    // The split is at the last dot, and a leading dot is not an extension. Example:
    // "report.tar.gz" with n 2 gives "report.tar (2).gz", and ".bashrc" gives ".bashrc (2)".
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
    if (n <= 9999) return stem + " (" + std::to_string(n) + ")" + ext;
    return stem + "-" + uuid_v4() + ext;
}

bool name_taken(const std::filesystem::path& p) {
    struct stat st {};
    // lstat also counts a symbolic link, even a dangling one, as a taken name.
    return ::lstat(p.c_str(), &st) == 0;
}

// Gives the finished file the first free name. The name is taken at this moment, not when the
// download began, and never replaces a file that appeared meanwhile: the next name is tried.
Result<std::filesystem::path> settle(const std::filesystem::path& temp, const FileDownloadSpec& spec) {
    // n 0 is the plain name, 1 to 9999 are numbered, and 10000 is the uuid name. After that the
    // call gives up with EEXIST.
    for (int n = 0; n <= 10000; ++n) {
        const auto target = spec.folder / (n == 0 ? spec.file_name : numbered_name(spec.file_name, n));
        if (name_taken(target)) {
            if (!spec.free_name) return fail(os_error_text(EEXIST));
            continue;
        }
        // rename_no_replace fails instead of overwriting when a file took the name after the check
        // above.
        auto moved = rename_no_replace(temp, target);
        if (moved) return target;
        // If the target is still free, the rename failed for some other reason, and trying more
        // names would not help.
        if (!name_taken(target)) return fail(moved.error());
        if (!spec.free_name) return fail(moved.error());
    }
    return fail(os_error_text(EEXIST));
}

std::uint64_t announced_length(const HttpResponse& head) {
    auto value = head.header("Content-Length");
    if (!value) return 0;
    try {
        // Example: " 1024 " gives 1024. A value stoull cannot parse throws and counts as no
        // length, which is 0.
        return std::stoull(std::string(trim(*value)));
    } catch (...) {
        return 0;
    }
}

}  // namespace

std::variant<FileDownload, DownloadFailure> HttpClient::download_file(const HttpRequest& request,
                                                                      const FileDownloadSpec& spec) const {
    const std::filesystem::path temp = spec.folder / (spec.temp_prefix + uuid_v4() + ".part");
    // The temporary path joins cleanup.paths only after O_EXCL has created it, and is taken out
    // only once settle has moved it.
    RemoveOnExit cleanup;
    UniqueFd fd;
    bool head_passed = false;
    std::uint64_t bytes = 0, total = 0;
    std::optional<DownloadFailure> stopped;

    // Runs once, at the final 2xx head. Each refusal also records a DownloadFailure, so the stage
    // survives the transport error text.
    HttpHeadCheck check = [&](const HttpResponse& head) -> Status {
        if (spec.check) {
            if (auto verdict = spec.check(head); !verdict) {
                stopped = DownloadFailure{DownloadStage::Refused, head.status, verdict.error()};
                return verdict;
            }
        }
        total = announced_length(head);
        if (spec.max_bytes > 0 && total > spec.max_bytes) {
            stopped = DownloadFailure{DownloadStage::TooLarge, head.status, "too large"};
            return fail("too large");
        }
        // O_EXCL never opens an existing file, and 0600 keeps the partial file private to its
        // owner.
        fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd) {
            stopped = DownloadFailure{DownloadStage::Create, head.status, os_error_text(errno)};
            return fail(stopped->text);
        }
        cleanup.paths.push_back(temp);
        head_passed = true;
        return {};
    };
    HttpSink sink = [&](const char* data, std::size_t size) {
        // The limit check is written so it cannot overflow. Example: max 100, 90 written, a chunk
        // of 20 is over the 10 left, so TooLarge.
        if (spec.max_bytes > 0 && size > spec.max_bytes - std::min(bytes, spec.max_bytes)) {
            stopped = DownloadFailure{DownloadStage::TooLarge, 0, "too large"};
            return false;
        }
        for (std::size_t off = 0; off < size;) {
            // write may take only part of a chunk, so the loop continues from `off`. An EINTR is
            // retried, and a zero-byte write counts as a full disk.
            const ssize_t n = ::write(fd.get(), data + off, size - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                stopped = DownloadFailure{DownloadStage::Write, 0, os_error_text(n < 0 ? errno : ENOSPC)};
                return false;
            }
            off += static_cast<std::size_t>(n);
        }
        bytes += size;
        if (spec.progress) spec.progress(bytes, total);
        return true;
    };

    auto answer = download(request, sink, {}, check);
    // A recorded failure names the step more precisely than the transport error it caused, so it
    // wins.
    if (stopped) return *std::move(stopped);
    if (!answer) {
        // The request failed before any file existed: a redirect the rule refused is Refused,
        // anything else is Send.
        if (!head_passed) {
            const bool refused = answer.error() == kRedirectLeavesHost;
            return DownloadFailure{refused ? DownloadStage::Refused : DownloadStage::Send, 0, answer.error()};
        }
        // Example: 600 of 1000 announced bytes, then the connection drops, gives Incomplete; with
        // no announced length it is Read.
        const bool short_of_length = total > 0 && bytes < total;
        return DownloadFailure{short_of_length ? DownloadStage::Incomplete : DownloadStage::Read, 0, answer.error(), {},
                               /*broke_off=*/true};
    }
    if (answer->status < 200 || answer->status >= 300)
        return DownloadFailure{DownloadStage::Status, answer->status, "HTTP " + std::to_string(answer->status),
                               answer->headers};
    // A 2xx answer for which the head check never ran, so no file was created.
    if (!head_passed) return DownloadFailure{DownloadStage::Incomplete, 0, "no body"};
    // The data reaches the disk before the file gets its final name, and the descriptor is closed
    // before the rename.
    if (::fsync(fd.get()) != 0) return DownloadFailure{DownloadStage::Flush, 0, os_error_text(errno)};
    fd.reset();
    // More bytes than announced fail here too.
    if (total > 0 && bytes != total)
        return DownloadFailure{DownloadStage::Incomplete, 0, "received " + std::to_string(bytes) + " of " +
                                                                 std::to_string(total) + " bytes"};
    if (bytes < spec.min_bytes)
        return DownloadFailure{DownloadStage::Incomplete, 0, "received " + std::to_string(bytes) + " bytes"};
    auto path = settle(temp, spec);
    if (!path) return DownloadFailure{DownloadStage::Rename, 0, path.error()};
    // The file now has its final name, so nothing is left for cleanup.
    cleanup.paths.clear();
    return FileDownload{std::move(path.value()), bytes, total, answer->effective_url};
}

}  // namespace core
