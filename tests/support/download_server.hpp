// A loopback download server for the installer tests: disk-image-like bodies served with or
// without a length, bodies that break off before their announced length, answers that announce
// far more than they send, redirects and errors. Link PkgConfig::HTTPLIB to use it.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "test_support.hpp"

namespace testsupport {

// `size` bytes of filler with the disk image trailer "koly" 512 bytes before the end (when the
// body is long enough and `trailer` is true).
inline std::string dmg_bytes(std::size_t size, bool trailer = true) {
    std::string body(size, 'x');
    if (trailer && size >= 512) body.replace(size - 512, 4, "koly");
    return body;
}

class DownloadServer {
public:
    explicit DownloadServer(std::string host = "127.0.0.1") : host_(std::move(host)) {
        port_ = srv_.bind_to_any_port(host_);
        thread_ = std::thread([this] { srv_.listen_after_bind(); });
        wait_for_port(port_, std::chrono::seconds(5), host_);
    }
    ~DownloadServer() {
        srv_.stop();
        if (thread_.joinable()) thread_.join();
    }
    DownloadServer(const DownloadServer&) = delete;
    DownloadServer& operator=(const DownloadServer&) = delete;

    std::string url(const std::string& path) const {
        return "http://" + host_ + ":" + std::to_string(port_) + path;
    }
    httplib::Server& srv() { return srv_; }
    int requests() const { return hits_.load(); }

    // The body with its Content-Length; `before_end` runs once the head is out, before the
    // last half of the body (a test can act "during" the download).
    void file(const std::string& path, std::string body, std::function<void()> before_end = {}) {
        srv_.Get(path, [this, body = std::move(body), before_end](const httplib::Request&, httplib::Response& res) {
            ++hits_;
            res.set_content_provider(body.size(), "application/octet-stream",
                                     [body, before_end](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         const std::size_t half = body.size() / 2;
                                         if (offset >= half && before_end && offset < half + 1) before_end();
                                         std::size_t n = std::min<std::size_t>(length, 65536);
                                         if (offset < half) n = std::min(n, half - offset);
                                         sink.write(body.data() + offset, n);
                                         return true;
                                     });
        });
    }
    // The body without a length (chunked).
    void chunked(const std::string& path, std::string body) {
        srv_.Get(path, [this, body = std::move(body)](const httplib::Request&, httplib::Response& res) {
            ++hits_;
            res.set_chunked_content_provider("application/octet-stream",
                                             [body, offset = std::size_t(0)](std::size_t, httplib::DataSink& sink) mutable {
                                                 if (offset >= body.size()) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 const std::size_t n = std::min<std::size_t>(65536, body.size() - offset);
                                                 sink.write(body.data() + offset, n);
                                                 offset += n;
                                                 return true;
                                             });
        });
    }
    // Announces `announced` bytes, sends `sent` of them and closes the connection.
    void broken(const std::string& path, std::uint64_t announced, std::size_t sent) {
        srv_.Get(path, [this, announced, sent](const httplib::Request&, httplib::Response& res) {
            ++hits_;
            res.set_content_provider(static_cast<std::size_t>(announced), "application/octet-stream",
                                     [sent](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         if (offset >= sent) return false;
                                         const std::string piece(std::min({length, sent - offset, std::size_t(65536)}), 'x');
                                         sink.write(piece.data(), piece.size());
                                         return true;
                                     });
        });
    }
    void status(const std::string& path, int code, const std::string& type = "text/plain") {
        srv_.Get(path, [this, code, type](const httplib::Request&, httplib::Response& res) {
            ++hits_;
            res.status = code;
            res.set_content("status", type);
        });
    }
    void redirect(const std::string& path, const std::string& to) {
        srv_.Get(path, [this, to](const httplib::Request&, httplib::Response& res) {
            ++hits_;
            res.set_redirect(to);
        });
    }
    // A typed body with its length (an HTML error page, say).
    void typed(const std::string& path, std::string body, const std::string& type) {
        srv_.Get(path, [this, body = std::move(body), type](const httplib::Request&, httplib::Response& res) {
            ++hits_;
            res.set_content(body, type);
        });
    }

private:
    std::string host_;
    int port_ = 0;
    httplib::Server srv_;
    std::thread thread_;
    std::atomic<int> hits_{0};
};

}  // namespace testsupport
