// A scripted DevTools endpoint on 127.0.0.1: target lists over HTTP and a WebSocket per target,
// for what a real browser won't do on demand (silence, error replies, a socket cut mid-call,
// target lists of every kind).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cdptest {

using Json = nlohmann::ordered_json;

struct HttpAnswer {
    unsigned status = 200;
    std::string body;
};

class FakeDevTools {
public:
    // One open WebSocket connection as the script sees it.
    class Conn {
    public:
        virtual ~Conn() = default;
        virtual void send(std::string text, std::chrono::milliseconds delay = {}) = 0;
        virtual void close() = 0;  // a close frame
        virtual void cut() = 0;    // the TCP connection drops without a close frame
    };
    using HttpHandler = std::function<HttpAnswer(const std::string& path)>;
    // Called for each message the client sends (on the server's thread).
    using WsHandler = std::function<void(Conn& conn, const Json& message)>;

    FakeDevTools(HttpHandler http, WsHandler ws);
    ~FakeDevTools();
    FakeDevTools(const FakeDevTools&) = delete;
    FakeDevTools& operator=(const FakeDevTools&) = delete;

    int port() const;
    std::string ws_url(const std::string& id = "page1") const;
    // Every message received so far, in order.
    std::vector<Json> received() const;
    // Requested HTTP paths, in order.
    std::vector<std::string> http_paths() const;
    // Sends to every open connection.
    void broadcast(const std::string& text);
    void cut_all();

    // The answer of an ordinary target list holding one page.
    static Json page_target(const std::string& ws_url, const std::string& title = "Codex",
                            const std::string& url = "app://-/index.html", const std::string& type = "page");

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace cdptest
