// HTTP client over libcurl. Headers are sent in the order given; redirects are followed by the
// client itself (up to the per-client limit) so that credentials never cross to another origin;
// cookies are kept by curl's cookie engine; buffered answers are read up to a limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace core {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Cookies kept by the rules browsers use (host-only unless Domain matches, Path, Secure, expiry),
// as curl's cookie engine keeps them: one cookie a line in its cookie-file form (domain,
// subdomains flag, path, Secure flag, expiry in Unix seconds or 0 for a session cookie, name,
// value, separated by tabs; "#HttpOnly_" before the domain of an HttpOnly cookie).
using CookieJar = std::vector<std::string>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;              // sent in this order, names and values unchanged
    std::optional<std::string> body;  // sent as is when present
    // The cookies of this exchange, or null. Unless `send_cookies` is false they are sent to the
    // hosts and paths they belong to; every Set-Cookie of every hop is applied to them, also when
    // the request fails after an answer arrived. A request that sends cookies, like one with a
    // body or a credential header, never follows a redirect to another origin.
    CookieJar* cookies = nullptr;
    bool send_cookies = true;
};

// Limit of a buffered answer body: far above any answer of the services this client talks to.
inline constexpr std::size_t kDefaultMaxBodyBytes = 4u * 1024u * 1024u;

// The error of an answer whose body passes `limit` bytes.
std::string body_too_large_text(std::size_t limit);
// Ends every request in flight within about a second and refuses new ones (the program is
// quitting: a request must not hold the orderly stop for its whole time-out). `false` lets
// requests run again (tests).
void abort_all_requests(bool abort);
// The error of a request ended or refused by abort_all_requests.
inline constexpr const char* kRequestsAborted = "程序正在退出，已停止网络请求。";

// The error of a redirect to another origin that would carry a body or credentials along.
inline constexpr const char* kCrossOriginRedirectRefused = "服务器将请求重定向到其他站点，为保护账号信息已停止请求。";

struct HttpResponse {
    long status = 0;
    HttpHeaders headers;  // every response header of the final answer, in arrival order
    std::string body;
    std::string effective_url;  // the URL of the final answer after redirects

    // Every value of the header `name` (case-insensitive), e.g. each Set-Cookie.
    std::vector<std::string> header_values(const std::string& name) const;
    std::optional<std::string> header(const std::string& name) const;
};

// Where redirects may lead. Whatever the rule, a request carrying a body, cookies or a credential
// header stays on its origin. Any: everywhere. NoDowngrade: never from https to http.
// HttpsElsewhere: never from https to http, and to another host only over https: downloads that
// carry no credential, which vendors serve from hosts of their own.
enum class RedirectRule { Any, NoDowngrade, HttpsElsewhere };

// The error of a redirect that the rule refuses.
inline constexpr const char* kRedirectLeavesHost = "服务器将下载重定向到不受信任的地址，已停止下载。";

// Whether `rule` lets a request follow a redirect from `from` to `to`.
bool redirect_allowed(RedirectRule rule, const std::string& from, const std::string& to);

struct HttpClientOptions {
    std::chrono::milliseconds total_timeout{30000};
    std::chrono::milliseconds connect_timeout{10000};
    int max_redirects = 10;  // 0: redirects are not followed (the 3xx answer is returned)
    // Bodies read into memory (every answer of send, a non-2xx answer of download) stop with
    // body_too_large_text beyond this size; a streamed download is the sink's to limit.
    std::size_t max_body_bytes = kDefaultMaxBodyBytes;
    RedirectRule redirects = RedirectRule::Any;
    // With max_redirects 0: a redirect to another origin of a request with a body or
    // credentials fails with kCrossOriginRedirectRefused instead of returning the 3xx answer, so
    // that a client that never follows one says why, as a following client does.
    bool refuse_foreign_redirects = false;
};

// Progress of a streamed download: bytes so far and the total (0 when unknown).
using HttpProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;
// Receives the body in pieces; returning false stops the transfer with an error.
using HttpSink = std::function<bool(const char* data, std::size_t size)>;
// Looks at the final 2xx answer (status, headers, effective URL; body still empty) before its
// first body byte reaches the sink; an error stops the transfer and becomes download's error.
using HttpHeadCheck = std::function<Status(const HttpResponse& head)>;

// A download into a file: the body goes to a new hidden temporary file beside the target
// (created 0600, never an existing file) and is renamed to the first free target name only when
// it is complete, without replacing a file that appeared meanwhile.
struct FileDownloadSpec {
    std::filesystem::path folder;
    // The target name. When taken, the first free "stem (n).ext" for n = 1..9999 is used, else
    // "stem-<uuid>.ext"; without `free_name` a taken name is a Rename failure.
    std::string file_name;
    bool free_name = true;
    std::string temp_prefix = ".download-";  // temporary file: folder / (prefix + uuid + ".part")
    // An announced length above this, or a body growing past it, stops the download (TooLarge).
    std::uint64_t max_bytes = 0;  // 0: no limit
    std::uint64_t min_bytes = 0;  // a complete body shorter than this is Incomplete
    HttpProgress progress;        // after each written chunk: bytes so far, announced total or 0
    HttpHeadCheck check;          // looks at the final head first; its error is a Refused failure
};

// Which step of a file download failed; each caller words its own sentence from it.
enum class DownloadStage {
    Send,        // no answer (transport failure before the body)
    Status,      // the final answer is not 2xx (`status`)
    Refused,     // a redirect the rule refuses, or the head check's error
    TooLarge,    // announced or received length above max_bytes
    Create,      // the temporary file could not be created
    Read,        // the body broke off (connection closed, time-out)
    Write,       // a chunk could not be written
    Flush,       // the file could not be flushed or synced
    Incomplete,  // fewer (or more) bytes than announced
    Rename,      // the finished file could not be given its name
};

struct DownloadFailure {
    DownloadStage stage;
    long status = 0;      // Status
    std::string text;     // the underlying error's text
    HttpHeaders headers;  // Status: the answer's headers
    // Read, or Incomplete short of an announced length: the transfer failed in the body (`text`
    // is the transport's error), rather than a body that ended whole but too short.
    bool broke_off = false;
};

// A byte count in MiB with one decimal ("12.5"), as download progress shows it.
std::string mebibytes_text(std::uint64_t bytes);

struct FileDownload {
    std::filesystem::path path;  // the finished file
    std::uint64_t bytes = 0;
    std::uint64_t total = 0;  // announced length, 0 when none
    std::string effective_url;
};

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const HttpClientOptions& options() const { return options_; }

    // Sends the request and reads the whole answer. A transport failure (connection, TLS,
    // time-out, a connection dropped before the answer was complete, too many redirects) is an
    // error whose English text names the cause in words that sanitize_error_text maps (e.g.
    // "connection refused", "operation timed out"); an answer past the size limit and a refused
    // cross-origin redirect fail with their Chinese texts above.
    Result<HttpResponse> send(const HttpRequest& request) const;

    // Streams the body of a 2xx answer to `sink`; the returned response has an empty body.
    // A non-2xx body is read into the response instead and never reaches the sink.
    Result<HttpResponse> download(const HttpRequest& request, const HttpSink& sink,
                                  const HttpProgress& progress = {}, const HttpHeadCheck& check = {}) const;

    // Downloads a 2xx body into a file as FileDownloadSpec describes. Every failure removes the
    // temporary file and leaves nothing behind.
    std::variant<FileDownload, DownloadFailure> download_file(const HttpRequest& request,
                                                              const FileDownloadSpec& spec) const;

private:
    HttpClientOptions options_;
};

}  // namespace core
