// Starts the fake relay server (tests/fakes/relay) on a free loopback port and drives its
// control interface. The server is a process of its own, ended by its pid with this object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace testsupport {

struct RecordedRequest {
    std::string method;
    std::string target;  // path with query
    std::string path;    // without query
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;

    // The first value of a header (case-insensitive name), if it was sent.
    std::optional<std::string> header(const std::string& name) const;
};

class FakeRelay {
public:
    struct Options {
        std::string host = "127.0.0.1";
        std::optional<fs::path> seed_file;
        std::optional<std::int64_t> token_lifetime;  // seconds
    };
    FakeRelay() : FakeRelay(Options{}) {}
    explicit FakeRelay(Options opts);
    ~FakeRelay();
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    std::string base_url() const;  // "http://host:port"
    int pid() const;

    // Control calls; each throws std::runtime_error when the server does not answer 2xx.
    nlohmann::ordered_json seed(const nlohmann::ordered_json& seed);
    // Answer the next `count` (0: every) requests of method+path (path with or without query;
    // method "*" matches any) with this status, body and extra headers instead of serving them.
    void fail(const std::string& method, const std::string& path, int status, const std::string& body,
              int count = 1, const std::string& content_type = "application/json; charset=utf-8",
              const std::vector<std::pair<std::string, std::string>>& headers = {});
    std::vector<RecordedRequest> requests();
    void clear_requests();
    void reset();
    // Sets the expiry of the access tokens (of one user, or all) to now + expires_in seconds.
    void expire_tokens(std::int64_t expires_in = -1, const std::string& username = "");
    // Drops the sessions (cookie, auth session, access tokens) of one user, or all.
    void revoke(const std::string& username = "");
    std::string verification_code(const std::string& email);
    nlohmann::ordered_json state();

    // Any control call: returns the parsed answer body.
    nlohmann::ordered_json control(const std::string& method, const std::string& path,
                                   const nlohmann::ordered_json& body = nullptr);

private:
    std::string host_;
    int port_ = 0;
    std::unique_ptr<Child> child_;
};

}  // namespace testsupport
