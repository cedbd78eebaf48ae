/*
 * Starts the fake relay as a child process and drives its control endpoints over plain loopback
 * sockets. The constructor runs the binary with port 0 and reads the port the child picked from a
 * "ready <port>" line on its stdout. The control helpers each build a path and a JSON body and
 * hand them to control. control sends one request per fresh connection through exchange, demands a
 * 2xx status and parses the answer body as JSON.
 */
#include "fake_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

#include "core/json.hpp"

namespace testsupport {
namespace {

// Casting to unsigned char first keeps std::tolower defined for bytes above 127; only ASCII
// letters change case.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// One HTTP/1.1 exchange with "Connection: close"; returns {status, body}.
std::pair<int, std::string> exchange(const std::string& host, int port, const std::string& method,
                                     const std::string& target, const std::string& body) {
    // IPv4 only: the host must be a numeric address that inet_pton accepts with AF_INET, not a
    // host name.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("fake relay: socket failed");
    // Ten-second receive and send timeouts keep a hung relay from blocking the test; a receive
    // timeout ends the read loop below just as a close does.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("fake relay: cannot connect");
    }
    // "Connection: close" makes the server end the stream after its answer, so the read loop can
    // treat end of stream as end of response without parsing Content-Length or chunking; an empty
    // body is sent with Content-Length 0.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    // send may take only part of the buffer, so it loops until every byte is out; MSG_NOSIGNAL
    // turns a peer reset into an error return instead of a SIGPIPE that would kill the test
    // process.
    for (std::size_t sent = 0; sent < req.size();) {
        ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("fake relay: send failed");
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buf[8192];
    // Reads until the server closes (0) or an error or timeout (<0); whatever arrived before that
    // is kept.
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto head_end = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos)
        throw std::runtime_error("fake relay: malformed answer");
    // The status is the three characters after the 9-character "HTTP/1.1 " prefix, e.g. "HTTP/1.1
    // 404 Not Found" gives 404; the body is everything after the blank line, taken raw.
    return {std::stoi(answer.substr(9, 3)), answer.substr(head_end + 4)};
}

}  // namespace

// Compares both names lowercased, so "content-type" finds "Content-Type"; with repeated headers
// the earliest one in arrival order wins.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (lower(n) == lower(name)) return v;
    return std::nullopt;
}

FakeRelay::FakeRelay(Options opts) : host_(opts.host) {
    // Port 0 lets the child choose a free port, which it reports on stdout.
    std::vector<std::string> argv = {binary_path("tests/fakes/relay/fake_relay").string(), "--host", host_,
                                     "--port", "0"};
    if (opts.seed_file) argv.insert(argv.end(), {"--seed", opts.seed_file->string()});
    if (opts.token_lifetime) argv.insert(argv.end(), {"--token-lifetime", std::to_string(*opts.token_lifetime)});
    child_ = std::make_unique<Child>(argv);
    // Polls the child's stdout for up to 10 s and only accepts the line once its newline has
    // arrived, so stoi never reads a half-written number: "ready 4312\n" gives 4312.
    bool ready = wait_until(
        [&] {
            std::string out = child_->out();
            auto pos = out.find("ready ");
            if (pos == std::string::npos || out.find('\n', pos) == std::string::npos) return false;
            port_ = std::stoi(out.substr(pos + 6));
            return true;
        },
        std::chrono::seconds(10));
    // On timeout the child's stderr goes into the exception message.
    if (!ready) throw std::runtime_error("fake relay did not start: " + child_->err());
}

FakeRelay::~FakeRelay() = default;

std::string FakeRelay::base_url() const { return "http://" + host_ + ":" + std::to_string(port_); }

int FakeRelay::pid() const { return child_->pid(); }

nlohmann::ordered_json FakeRelay::control(const std::string& method, const std::string& path,
                                          const nlohmann::ordered_json& body) {
    // A null body is sent as an empty body; anything else goes as compact JSON.
    auto [status, text] = exchange(host_, port_, method, path, body.is_null() ? "" : body.dump());
    if (status < 200 || status > 299)
        throw std::runtime_error("fake relay control " + path + " answered " + std::to_string(status) + ": " + text);
    // Every 2xx answer must be JSON; an empty or non-JSON body makes parse throw.
    return nlohmann::ordered_json::parse(text);
}

nlohmann::ordered_json FakeRelay::seed(const nlohmann::ordered_json& seed) {
    return control("POST", "/__fake/seed", seed);
}

void FakeRelay::fail(const std::string& method, const std::string& path, int status, const std::string& body,
                     int count, const std::string& content_type,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
    nlohmann::ordered_json rule = {{"method", method}, {"path", path},   {"status", status},
                                   {"body", body},     {"count", count}, {"content_type", content_type}};
    // Headers travel as [name, value] pairs in an array, which keeps their order and any
    // duplicates; requests() reads them back the same way.
    rule["headers"] = nlohmann::ordered_json::array();
    for (const auto& [n, v] : headers) rule["headers"].push_back({n, v});
    control("POST", "/__fake/fail", rule);
}

std::vector<RecordedRequest> FakeRelay::requests() {
    std::vector<RecordedRequest> out;
    // Keep the answer alive: a range over a member of a temporary would outlive it.
    const auto answer = control("GET", "/__fake/requests");
    for (const auto& r : answer.at("requests")) {
        RecordedRequest rec;
        rec.method = r["method"];
        rec.target = r["target"];
        rec.path = r["path"];
        rec.body = r["body"];
        for (const auto& h : r["headers"]) rec.headers.emplace_back(h[0], h[1]);
        out.push_back(std::move(rec));
    }
    return out;
}

void FakeRelay::clear_requests() { control("POST", "/__fake/requests/clear"); }

void FakeRelay::reset() { control("POST", "/__fake/reset"); }

// The default of -1 puts the expiry one second in the past.
void FakeRelay::expire_tokens(std::int64_t expires_in, const std::string& username) {
    control("POST", "/__fake/expire", {{"username", username}, {"expires_in", expires_in}});
}

void FakeRelay::revoke(const std::string& username) { control("POST", "/__fake/revoke", {{"username", username}}); }

std::string FakeRelay::verification_code(const std::string& email) {
    std::string q;
    for (unsigned char c : email) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
            q += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            q += buf;
        }
    }
    // The answer's "code" must be a JSON string, otherwise the conversion throws.
    return control("GET", "/__fake/verification?email=" + q)["code"];
}

nlohmann::ordered_json FakeRelay::state() { return control("GET", "/__fake/state"); }

}  // namespace testsupport
