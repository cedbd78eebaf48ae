// HTTP client over libcurl. Headers are sent in the order given; redirects are followed by the
// client itself (up to the per-client limit) so that credentials never cross to another origin.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace core {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;              // sent in this order, names and values unchanged
    std::optional<std::string> body;  // sent as is when present
};

struct HttpResponse {
    long status = 0;
    HttpHeaders headers;  // every response header of the final answer, in arrival order
    std::string body;
    std::string effective_url;  // the URL of the final answer after redirects

    // Every value of the header `name` (case-insensitive), e.g. each Set-Cookie.
    std::vector<std::string> header_values(const std::string& name) const;
    std::optional<std::string> header(const std::string& name) const;
};

struct HttpClientOptions {
    std::chrono::milliseconds total_timeout{30000};
    std::chrono::milliseconds connect_timeout{10000};
    int max_redirects = 10;  // 0: redirects are not followed (the 3xx answer is returned)
};

// Progress of a streamed download: bytes so far and the total (0 when unknown).
using HttpProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;
// Receives the body in pieces; returning false stops the transfer with an error.
using HttpSink = std::function<bool(const char* data, std::size_t size)>;
// Looks at the final 2xx answer (status, headers, effective URL; body still empty) before its
// first body byte reaches the sink; an error stops the transfer and becomes download's error.
using HttpHeadCheck = std::function<Status(const HttpResponse& head)>;

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const HttpClientOptions& options() const { return options_; }

    // Sends the request and reads the whole answer. A transport failure (connection, TLS,
    // time-out, too many redirects) is an error whose English text names the cause in words
    // that sanitize_error_text maps (e.g. "connection refused", "operation timed out").
    Result<HttpResponse> send(const HttpRequest& request) const;

    // Streams the body of a 2xx answer to `sink`; the returned response has an empty body.
    // A non-2xx body is read into the response instead and never reaches the sink.
    Result<HttpResponse> download(const HttpRequest& request, const HttpSink& sink,
                                  const HttpProgress& progress = {}, const HttpHeadCheck& check = {}) const;

private:
    HttpClientOptions options_;
};

}  // namespace core
