/*
 * A loopback HTTP and WebSocket server that stands in for a browser's DevTools endpoint, running
 * on one background io_context thread. Each accepted connection reads one HTTP request. A
 * WebSocket upgrade is handed to a WsConn. Any other request has its path recorded and answered by
 * the HTTP handler, then its send side is shut. Each WebSocket message is parsed, recorded and
 * passed to the WS handler, which can answer through the connection's send. Recorded messages,
 * paths and connections are shared with the test thread under one mutex, while writes, closes and
 * cuts are posted to the io thread.
 */
#include "fake_devtools.hpp"

#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/json.hpp"

namespace cdptest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct FakeDevTools::Impl {
    // outbox holds texts waiting to go out, and writing marks an async_write in flight, so only
    // one write runs on the stream at a time.
    struct WsConn : Conn, std::enable_shared_from_this<WsConn> {
        Impl& owner;
        websocket::stream<beast::tcp_stream> ws;
        beast::flat_buffer buffer;
        std::deque<std::string> outbox;
        bool writing = false;
        bool closed = false;

        WsConn(Impl& o, tcp::socket s) : owner(o), ws(std::move(s)) {}

        // The timer is captured in its own handler to keep it alive until it fires. A cancelled
        // wait drops the text. With no delay the text is still posted, so the queue is only
        // touched on the io thread.
        void send(std::string text, std::chrono::milliseconds delay) override {
            auto self = shared_from_this();
            if (delay.count() > 0) {
                auto timer = std::make_shared<asio::steady_timer>(owner.ioc, delay);
                timer->async_wait([self, timer, text = std::move(text)](beast::error_code ec) mutable {
                    if (!ec) self->queue(std::move(text));
                });
                return;
            }
            asio::post(owner.ioc, [self, text = std::move(text)]() mutable { self->queue(std::move(text)); });
        }
        // After close, cut or a failed read, queued texts are dropped.
        void queue(std::string text) {
            if (closed) return;
            outbox.push_back(std::move(text));
            pump();
        }
        // The front text stays in the outbox until its write completes, so the buffer handed to
        // async_write stays valid. A write error stops pumping and leaves the rest queued.
        void pump() {
            if (writing || outbox.empty() || closed) return;
            writing = true;
            ws.text(true);
            ws.async_write(asio::buffer(outbox.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
                self->writing = false;
                self->outbox.pop_front();
                if (!ec) self->pump();
            });
        }
        // Sends a normal close frame at most once: the closed flag turns later calls into no-ops.
        void close() override {
            asio::post(owner.ioc, [self = shared_from_this()] {
                if (self->closed) return;
                self->closed = true;
                self->ws.async_close(websocket::close_code::normal, [self](beast::error_code) {});
            });
        }
        // Drops the TCP socket without a close frame, so the client sees an abrupt disconnect
        // rather than a clean close.
        void cut() override {
            asio::post(owner.ioc, [self = shared_from_this()] {
                self->closed = true;
                beast::error_code ignored;
                beast::get_lowest_layer(self->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
                beast::get_lowest_layer(self->ws).socket().close(ignored);
            });
        }
        // Parsing does not throw, so non-JSON text is recorded as a discarded value. The buffer is
        // emptied so each message starts clean. The handler runs without the mutex held, so it may
        // call send.
        void read() {
            ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) {
                    self->closed = true;
                    return;
                }
                Json message = Json::parse(beast::buffers_to_string(self->buffer.data()), nullptr, false);
                self->buffer.consume(self->buffer.size());
                {
                    std::lock_guard lock(self->owner.mutex);
                    self->owner.messages.push_back(message);
                }
                if (self->owner.ws_handler) self->owner.ws_handler(*self, message);
                self->read();
            });
        }
    };

    struct HttpConn : std::enable_shared_from_this<HttpConn> {
        Impl& owner;
        beast::tcp_stream stream;
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        http::response<http::string_body> res;
        HttpConn(Impl& o, tcp::socket s) : owner(o), stream(std::move(s)) {}

        void start() {
            http::async_read(stream, buffer, req, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) return;
                if (websocket::is_upgrade(self->req)) {
                    // The TCP socket moves from the HTTP stream into the WebSocket. conns keeps
                    // only weak pointers, so the pending async handlers are what keep the
                    // connection alive.
                    auto conn = std::make_shared<WsConn>(self->owner, self->stream.release_socket());
                    {
                        std::lock_guard lock(self->owner.mutex);
                        self->owner.conns.push_back(conn);
                    }
                    conn->ws.async_accept(self->req, [conn](beast::error_code ec2) {
                        if (!ec2) conn->read();
                    });
                    return;
                }
                std::string path(self->req.target());
                {
                    std::lock_guard lock(self->owner.mutex);
                    self->owner.paths.push_back(path);
                }
                // Without an HTTP handler every path gets 404 with an empty body.
                HttpAnswer a = self->owner.http_handler ? self->owner.http_handler(path) : HttpAnswer{404, ""};
                self->res.result(a.status);
                self->res.version(11);
                self->res.set(http::field::content_type, "application/json; charset=UTF-8");
                self->res.keep_alive(false);
                self->res.body() = a.body;
                self->res.prepare_payload();
                // res is a member and self is captured, so the response outlives the write.
                // Shutting the send side marks the end of this one-request connection.
                http::async_write(self->stream, self->res, [self](beast::error_code, std::size_t) {
                    beast::error_code ignored;
                    self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                });
            });
        }
    };

    asio::io_context ioc;
    // Port 0 lets the OS pick a free loopback port, which port() reads back.
    tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    HttpHandler http_handler;
    WsHandler ws_handler;
    mutable std::mutex mutex;
    std::vector<Json> messages;
    std::vector<std::string> paths;
    std::vector<std::weak_ptr<WsConn>> conns;
    std::thread thread;

    // Re-arms after each connection and stops on the first accept error.
    void accept() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
            if (ec) return;
            std::make_shared<HttpConn>(*this, std::move(s))->start();
            accept();
        });
    }
};

// Both handlers are set before the accept loop and thread start, so the io thread never sees them
// unset.
FakeDevTools::FakeDevTools(HttpHandler http_handler, WsHandler ws_handler) : impl_(std::make_unique<Impl>()) {
    impl_->http_handler = std::move(http_handler);
    impl_->ws_handler = std::move(ws_handler);
    impl_->accept();
    impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

// Stopping abandons pending handlers; join waits for the io thread to leave run.
FakeDevTools::~FakeDevTools() {
    impl_->ioc.stop();
    impl_->thread.join();
}

int FakeDevTools::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeDevTools::ws_url(const std::string& id) const {
    return "ws://127.0.0.1:" + std::to_string(port()) + "/devtools/page/" + id;
}

std::vector<Json> FakeDevTools::received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->messages;
}

std::vector<std::string> FakeDevTools::http_paths() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->paths;
}

// Connections already gone are skipped. send only posts, so no write runs on the caller's thread.
void FakeDevTools::broadcast(const std::string& text) {
    std::lock_guard lock(impl_->mutex);
    for (auto& w : impl_->conns) {
        if (auto c = w.lock()) c->send(text, {});
    }
}

void FakeDevTools::cut_all() {
    std::lock_guard lock(impl_->mutex);
    for (auto& w : impl_->conns) {
        if (auto c = w.lock()) c->cut();
    }
}

// The id is always "page1", whatever ws_url names.
Json FakeDevTools::page_target(const std::string& ws_url, const std::string& title, const std::string& url,
                               const std::string& type) {
    return Json{{"id", "page1"}, {"title", title}, {"type", type}, {"url", url}, {"webSocketDebuggerUrl", ws_url}};
}

}  // namespace cdptest
