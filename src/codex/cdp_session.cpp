/*
 * Carries DevTools commands from any thread to one thread per session, which speaks the protocol
 * over a WebSocket. CdpChannel queues CdpCall and CdpClose values. cdp_call waits on the promise
 * inside each call, and SessionRunner, driven by an Asio loop on the session thread, writes
 * commands one at a time, keeps their promises by numeric id and fulfils them when replies arrive.
 * connect_cdp_socket dials, over TCP or TLS, under one time limit before spawn_cdp_session hands
 * the socket to a new thread held in a process-wide set that stop_cdp_sessions ends.
 * CdpSessionSlot holds the published session by channel and generation, so an ending session
 * clears the slot only while it is still current.
 */
#include "codex/cdp_session.hpp"

#include <random>
#include <unordered_map>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <curl/curl.h>

#include "codex/cdp_channel.hpp"
#include "core/curl_url.hpp"
#include "core/json.hpp"
#include "core/owned_threads.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace codex {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------------------------
// Channel

bool CdpChannel::send(CdpCommand command) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(command));
    // This wakes a thread blocked in receive() or wait_closed(); the notify hook below serves
    // receivers that run an event loop instead.
    cv_.notify_all();
    // Under the lock on purpose: close() clears the hook under the same lock, so a receiver that
    // has ended is never woken through a hook that points into it.
    if (notify_) notify_();
    return true;
}

std::optional<CdpCommand> CdpChannel::receive() {
    std::unique_lock lock(mutex_);
    // The wait ends on close, on the last sender handle going, or on a queued command.
    cv_.wait(lock, [&] { return closed_ || senders_gone_ || !queue_.empty(); });
    // Once senders are gone, commands already queued are still handed out; nothing is returned
    // only when the channel is closed or the queue is empty.
    if (closed_ || queue_.empty()) return std::nullopt;
    CdpCommand c = std::move(queue_.front());
    queue_.pop_front();
    return c;
}

std::optional<CdpCommand> CdpChannel::try_receive() {
    std::lock_guard lock(mutex_);
    // Never waits, which suits the session loop that drains on each notify.
    if (closed_ || queue_.empty()) return std::nullopt;
    CdpCommand c = std::move(queue_.front());
    queue_.pop_front();
    return c;
}

void CdpChannel::close() {
    std::deque<CdpCommand> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        notify_ = nullptr;
        // Swapping the queue out leaves it empty under the lock, so a later try_receive or receive
        // finds nothing.
        dropped.swap(queue_);
        cv_.notify_all();
    }
    // `dropped` goes here, outside the lock: its reply promises break, so their callers learn
    // that the session has ended.
}

bool CdpChannel::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// close() notifies the same condition variable, so this wakes as soon as the receiver ends.
bool CdpChannel::wait_closed(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return closed_; });
}

void CdpChannel::set_notify(std::function<void()> notify) {
    std::lock_guard lock(mutex_);
    notify_ = std::move(notify);
}

// Run by the deleter of the shared sender handle once its last copy is gone; blocking receivers
// then drain what is queued and stop.
void CdpChannel::senders_gone() {
    std::lock_guard lock(mutex_);
    senders_gone_ = true;
    cv_.notify_all();
}

CdpChannelPair make_cdp_channel() {
    auto receiver = std::make_shared<CdpChannel>();
    // Senders share one control block whose deleter tells the receiver that nobody can send any
    // more; it also keeps the channel alive for them.
    std::shared_ptr<CdpChannel> sender(receiver.get(), [keep = receiver](CdpChannel* c) { c->senders_gone(); });
    return {std::move(receiver), std::move(sender)};
}

// Starts at 1, so the first session gets generation 1 and each later one a higher number.
std::atomic<std::uint64_t> cdp_generation_counter{1};

std::uint64_t next_cdp_generation() { return cdp_generation_counter.fetch_add(1); }

// ---------------------------------------------------------------------------------------------
// Slot

void CdpSessionSlot::publish(const CdpSession& session) {
    // `old` is declared before the lock, so the replaced sender handle is released after the lock
    // is freed. If it was the last sender, the senders_gone deleter then runs outside the slot's
    // mutex.
    std::shared_ptr<CdpChannel> old;
    std::lock_guard lock(mutex_);
    old = std::move(commands_);
    commands_ = session.commands;
    generation_ = session.generation;
}

// Empties the slot: the returned session owns the only handle the slot held.
std::optional<CdpSession> CdpSessionSlot::take() {
    std::lock_guard lock(mutex_);
    if (!commands_) return std::nullopt;
    return CdpSession{std::move(commands_), generation_};
}

std::optional<CdpSession> CdpSessionSlot::current() const {
    std::lock_guard lock(mutex_);
    if (!commands_) return std::nullopt;
    return CdpSession{commands_, generation_};
}

std::uint64_t CdpSessionSlot::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

// Clears the slot only when it still holds this generation, so a session ending after a newer one
// was published leaves the newer one in place. The released handle is freed after the lock, as in
// publish.
bool CdpSessionSlot::take_if_current(std::uint64_t generation) {
    std::shared_ptr<CdpChannel> old;
    std::lock_guard lock(mutex_);
    if (!commands_ || generation_ != generation) return false;
    old = std::move(commands_);
    return true;
}

// ---------------------------------------------------------------------------------------------
// WebSocket

// A completion handler of any type behind one type. The WebSocket hands its stream a different
// handler (and buffer) type from every one of its operations; passed on as they are, each would
// compile its own copy of the TLS and TCP operations below. Everything runs on the session's one
// thread, so the handler is simply called where the operation completes.
class AnyCompletion {
public:
    // The handler is moved into a heap object behind the virtual Base, so every handler type
    // shares this one class.
    template <class Handler>
    explicit AnyCompletion(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}
    void operator()(beast::error_code ec, std::size_t bytes) {
        auto impl = std::move(impl_);  // a handler runs once
        impl->call(ec, bytes);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void call(beast::error_code ec, std::size_t bytes) = 0;
    };
    template <class Handler>
    struct Impl : Base {
        explicit Impl(Handler h) : handler(std::move(h)) {}
        void call(beast::error_code ec, std::size_t bytes) override { std::move(handler)(ec, bytes); }
        Handler handler;
    };
    std::unique_ptr<Base> impl_;
};

// Copies any buffer sequence into a vector of one buffer type, so the reads and writes below see a
// single sequence type whatever the WebSocket passes.
template <class Buffer, class Buffers>
std::vector<Buffer> buffer_list(const Buffers& buffers) {
    std::vector<Buffer> list;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        list.emplace_back(*it);
    }
    return list;
}

// The byte stream below the WebSocket: TCP, with or without TLS, chosen when it is made. One
// stream type for both, with its reads and writes passed on through one handler and buffer type,
// keeps the WebSocket and the TLS code compiled once each; they are by far the heaviest template
// code of the program to compile.
class MaybeTlsStream {
public:
    using executor_type = beast::tcp_stream::executor_type;

    // TLS when `tls` is given; the context must outlive the stream.
    MaybeTlsStream(asio::io_context& ioc, asio::ssl::context* tls) {
        // Exactly one of `secure_` and `plain_` is set, chosen by whether a TLS context is given.
        if (tls) secure_ = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ioc, *tls);
        else plain_ = std::make_unique<beast::tcp_stream>(ioc);
    }

    executor_type get_executor() noexcept { return tcp().get_executor(); }
    // With TLS, the TCP stream is the SSL stream's lowest layer, so timeouts and closing always
    // act on the socket itself.
    beast::tcp_stream& tcp() { return secure_ ? beast::get_lowest_layer(*secure_) : *plain_; }
    // The TLS layer; only when made with TLS.
    beast::ssl_stream<beast::tcp_stream>& tls() { return *secure_; }
    bool secure() const { return secure_ != nullptr; }

    template <class MutableBuffers, class Handler>
    void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        // Erasing both the buffer and handler types here routes every WebSocket read through the
        // one private read_some.
        read_some(buffer_list<asio::mutable_buffer>(buffers), AnyCompletion(std::forward<Handler>(handler)));
    }
    template <class ConstBuffers, class Handler>
    void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        write_some(buffer_list<asio::const_buffer>(buffers), AnyCompletion(std::forward<Handler>(handler)));
    }

    // How the WebSocket ends the connection after its close handshake, and cuts it on a timeout.
    template <class Handler>
    friend void async_teardown(beast::role_type role, MaybeTlsStream& s, Handler&& handler) {
        using beast::websocket::async_teardown;
        // The teardown overloads are found by argument-dependent lookup from the WebSocket code
        // and forward to the layer actually in use.
        if (s.secure_) async_teardown(role, *s.secure_, std::forward<Handler>(handler));
        else async_teardown(role, *s.plain_, std::forward<Handler>(handler));
    }
    friend void teardown(beast::role_type role, MaybeTlsStream& s, beast::error_code& ec) {
        using beast::websocket::teardown;
        if (s.secure_) teardown(role, *s.secure_, ec);
        else teardown(role, *s.plain_, ec);
    }
    // Found the same way; it closes the TCP socket underneath, with or without TLS.
    friend void beast_close_socket(MaybeTlsStream& s) { beast::close_socket(s.tcp()); }

private:
    void read_some(std::vector<asio::mutable_buffer> buffers, AnyCompletion done) {
        if (secure_) secure_->async_read_some(std::move(buffers), std::move(done));
        else plain_->async_read_some(std::move(buffers), std::move(done));
    }
    void write_some(std::vector<asio::const_buffer> buffers, AnyCompletion done) {
        if (secure_) secure_->async_write_some(std::move(buffers), std::move(done));
        else plain_->async_write_some(std::move(buffers), std::move(done));
    }

    std::unique_ptr<beast::tcp_stream> plain_;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> secure_;
};

using Ws = websocket::stream<MaybeTlsStream>;

// Members are destroyed in reverse order: the WebSocket first, then the TLS context it refers to,
// then the io_context that both were made with.
class CdpSocket {
public:
    asio::io_context ioc;
    std::unique_ptr<asio::ssl::context> tls;  // before the stream: it refers to it
    std::unique_ptr<Ws> ws;
};

// Defined here, where CdpSocket is complete, so the pointer type can be used where CdpSocket is
// only declared.
void CdpSocketDeleter::operator()(CdpSocket* s) const { delete s; }

namespace {

struct WsUrl {
    bool tls = false;
    std::string host;  // without IPv6 brackets
    std::string port;
    std::string target;
};

core::Result<WsUrl> parse_ws_url(const std::string& url) {
    core::CurlUrl h = core::make_curl_url();
    if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return core::fail("invalid WebSocket URL");
    }
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* v = nullptr;
        if (curl_url_get(h.get(), which, &v, 0) != CURLUE_OK || !v) return std::nullopt;
        std::string s(v);
        curl_free(v);
        return s;
    };
    WsUrl out;
    auto scheme = part(CURLUPART_SCHEME);
    if (scheme == "wss") out.tls = true;
    else if (scheme != "ws") return core::fail("invalid WebSocket URL");
    auto host = part(CURLUPART_HOST);
    if (!host || host->empty()) return core::fail("invalid WebSocket URL");
    out.host = *host;
    // The brackets are removed because the resolver and the TLS host check both take a bare IPv6
    // address.
    if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']') {
        out.host = out.host.substr(1, out.host.size() - 2);
    }
    // A missing port falls back to the scheme default: 443 for wss, 80 for ws.
    out.port = part(CURLUPART_PORT).value_or(out.tls ? "443" : "80");
    out.target = part(CURLUPART_PATH).value_or("/");
    if (auto q = part(CURLUPART_QUERY)) out.target += "?" + *q;
    return out;
}

// Starts from Beast's suggested client timeouts, caps the handshake at 5 s and limits incoming
// messages to kCdpMaxMessageBytes.
void prepare(Ws& ws) {
    auto opt = websocket::stream_base::timeout::suggested(beast::role_type::client);
    opt.handshake_timeout = std::chrono::seconds(5);
    ws.set_option(opt);
    ws.read_message_max(kCdpMaxMessageBytes);
}

}  // namespace

core::Result<CdpSocketPtr> connect_cdp_socket(const std::string& url, std::chrono::milliseconds limit) {
    auto parsed = parse_ws_url(url);
    if (!parsed) return core::fail(parsed.error());
    const WsUrl u = *parsed;
    CdpSocketPtr s(new CdpSocket);
    // The Host header re-adds brackets around an IPv6 host and always includes the port, e.g.
    // "[::1]:9230".
    const std::string host_header =
        (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host) + ":" + u.port;

    // would_block marks "no step has finished yet". Each completion handler overwrites it with its
    // error, or the final handshake with success.
    beast::error_code result = asio::error::would_block;
    tcp::resolver resolver(s->ioc);
    if (u.tls) {
        s->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        // The system trust store and peer verification are used for wss; the host-name check and
        // SNI name are set on the stream below.
        s->tls->set_default_verify_paths();
        s->tls->set_verify_mode(asio::ssl::verify_peer);
    }
    s->ws = std::make_unique<Ws>(s->ioc, s->tls.get());
    MaybeTlsStream& stream = s->ws->next_layer();
    if (u.tls) {
        stream.tls().set_verify_callback(asio::ssl::host_name_verification(u.host));
        SSL_set_tlsext_host_name(stream.tls().native_handle(), u.host.c_str());
    }
    beast::tcp_stream* lowest = &stream.tcp();

    // The connect deadline is lifted here, because once the handshake begins the WebSocket's own
    // timeout options from prepare take over.
    auto ws_handshake = [&, lowest] {
        lowest->expires_never();
        prepare(*s->ws);
        s->ws->async_handshake(host_header, u.target, [&](beast::error_code ec) { result = ec; });
    };
    resolver.async_resolve(u.host, u.port, [&](beast::error_code ec, tcp::resolver::results_type eps) {
        if (ec) {
            result = ec;
            return;
        }
        // The TCP deadline covers connecting and the TLS handshake.
        lowest->expires_after(limit);
        lowest->async_connect(eps, [&](beast::error_code ec2, const tcp::endpoint&) {
            if (ec2) {
                result = ec2;
                return;
            }
            if (stream.secure()) {
                stream.tls().async_handshake(asio::ssl::stream_base::client, [&](beast::error_code ec3) {
                    if (ec3) {
                        result = ec3;
                        return;
                    }
                    ws_handshake();
                });
            } else {
                ws_handshake();
            }
        });
    });
    // One overall limit bounds resolving, connecting, TLS and the WebSocket handshake together, on
    // top of the stream deadline.
    s->ioc.run_for(limit);
    if (result == asio::error::would_block) {
        // The handlers refer to locals by reference, so pending operations are cancelled and then
        // run to completion below before this function's frame goes.
        resolver.cancel();
        beast::error_code ignored;
        lowest->socket().close(ignored);
        s->ioc.restart();
        s->ioc.run();  // lets the cancelled operations finish before the objects go
        return core::fail("WebSocket connection timed out");
    }
    if (result) return core::fail("WebSocket connection failed: " + result.message());
    // run_for left the io_context stopped; restarting it lets the session thread's run() process
    // events.
    s->ioc.restart();
    return s;
}

// ---------------------------------------------------------------------------------------------
// Session task

namespace {

// Owns one session's protocol state on its thread. Every member is touched only from handlers of
// `ioc_`, so there are no locks. A session ends through end() exactly once, after which the loop
// runs out of work and run() returns.
class SessionRunner {
public:
    SessionRunner(asio::io_context& ioc, Ws& ws, std::shared_ptr<CdpChannel> receiver, CdpSession self,
                  CdpSessionHooks hooks)
        : ioc_(ioc), ws_(ws), receiver_(std::move(receiver)), self_(std::move(self)), hooks_(std::move(hooks)),
          close_timer_(ioc) {}

    void run() {
        // Each send posts a drain onto the loop, so commands from other threads are taken only on
        // the session thread.
        receiver_->set_notify([this] { asio::post(ioc_, [this] { drain(); }); });
        start_read();
        // This first drain picks up commands queued before the notify hook was installed.
        drain();
        ioc_.run();
    }

private:
    // A queued outgoing frame. Either `text` with a command id, or a close with `done` set.
    struct Outgoing {
        std::string text;
        std::uint64_t id = 0;                     // the command's id; 0 for a close
        std::shared_ptr<std::promise<void>> done;  // set for a close
    };

    // Stops taking commands once a close is queued. A CdpClose is therefore always the last item
    // in `writes_`, and later calls stay in the channel until close() breaks their promises.
    void drain() {
        while (!ended_ && !closing_) {
            auto command = receiver_->try_receive();
            if (!command) break;
            if (auto* call = std::get_if<CdpCall>(&*command)) {
                // Pre-increment from 0 makes the first id 1, which leaves 0 free to mark a close
                // in Outgoing.
                const std::uint64_t id = ++next_id_;
                Json message = Json::object();
                message["id"] = id;
                message["method"] = call->method;
                message["params"] = std::move(call->params);
                // Registered before the write so that a quick reply always finds its caller.
                pending_.emplace(id, std::move(call->reply));
                writes_.push_back({message.dump(-1, ' ', false, Json::error_handler_t::replace), id, nullptr});
            } else {
                closing_ = true;
                writes_.push_back({{}, 0, std::move(std::get<CdpClose>(*command).done)});
            }
        }
        pump_writes();
    }

    // `writing_` allows one frame in flight at a time. After a close starts, it stays true, so
    // nothing is written after the close.
    void pump_writes() {
        if (ended_ || writing_ || writes_.empty()) return;
        writing_ = true;
        Outgoing& item = writes_.front();
        // A close is always the last item, so when it reaches the front every command ahead of it
        // has been written.
        if (item.done) {
            // A silent peer must not hold the close: after a short while the socket is cut.
            close_timer_.expires_after(std::chrono::milliseconds(300));
            close_timer_.async_wait([this](beast::error_code ec) {
                if (!ec) cut();
            });
            // On completion the front item is still the close, because `writing_` stayed set and
            // nothing was popped.
            ws_.async_close(websocket::close_code::normal, [this](beast::error_code) {
                close_timer_.cancel();
                auto done = std::move(writes_.front().done);
                // The session is over (slot, pending calls) before its closer hears of it, so
                // nothing the closer owns is touched afterwards.
                end();
                done->set_value();
            });
            return;
        }
        // Commands go out as text frames.
        ws_.text(true);
        ws_.async_write(asio::buffer(item.text), [this](beast::error_code ec, std::size_t) {
            writing_ = false;
            Outgoing done_item = std::move(writes_.front());
            writes_.pop_front();
            // On a write error only the command whose frame failed gets kCdpWriteFailed; end()
            // then fails the other pending calls with kCdpConnectionClosed.
            if (ec) {
                if (auto it = pending_.find(done_item.id); it != pending_.end()) {
                    it->second->set_value(core::fail(kCdpWriteFailed));
                    pending_.erase(it);
                }
                end();
                return;
            }
            pump_writes();
        });
    }

    void start_read() {
        // There is one read in flight at a time; the handler starts the next, unless the session
        // has ended.
        ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
            if (ec) {
                end(ec == websocket::error::message_too_big ? kCdpMessageTooLarge : kCdpConnectionClosed);
                return;
            }
            std::string text = beast::buffers_to_string(buffer_.data());
            // The buffer is emptied after copying, so each message starts in a fresh buffer.
            buffer_.consume(buffer_.size());
            const bool binary = !ws_.got_text();
            // Text frames are always handled. A binary frame is handled only when its bytes are
            // valid UTF-8 as they stand, and is silently skipped otherwise.
            if (!binary || core::utf8_valid(text) == text) handle_message(text);
            if (!ended_) start_read();
        });
    }

    // Ignores anything that is not a JSON object; what remains is either a reply or an event.
    void handle_message(const std::string& text) {
        auto read = core::read_json(text);
        if (!read || !read->is_object()) return;
        Json& v = *read;
        // Ids sent here are positive unsigned integers. A reply with an unknown id is dropped,
        // which includes an answer arriving after end() cleared `pending_`.
        if (auto id = v.find("id"); id != v.end() && id->is_number_unsigned()) {
            auto it = pending_.find(id->get<std::uint64_t>());
            if (it == pending_.end()) return;
            auto reply = std::move(it->second);
            pending_.erase(it);
            // An "error" member wins over "result". Its "message" string is used when present,
            // else kCdpRequestFailed. A reply with neither member yields null.
            if (auto err = v.find("error"); err != v.end()) {
                std::string message = kCdpRequestFailed;
                if (err->is_object()) {
                    if (auto m = err->find("message"); m != err->end() && m->is_string()) message = m->get<std::string>();
                }
                reply->set_value(core::fail(message));
            } else if (auto result = v.find("result"); result != v.end()) {
                reply->set_value(*result);
            } else {
                reply->set_value(Json(nullptr));
            }
            return;
        }
        auto method = v.find("method");
        // Of all events, only Runtime.bindingCalled for kCodexBridgeBinding is passed on; the rest
        // are ignored.
        if (method == v.end() || !method->is_string() || *method != "Runtime.bindingCalled") return;
        static const Json::json_pointer name_ptr("/params/name");
        if (!v.contains(name_ptr) || v.at(name_ptr) != kCodexBridgeBinding) return;
        // The whole params object goes to the hook, together with this session, so the callee can
        // reply through it.
        Json params = v.contains("params") ? v["params"] : Json::object();
        if (hooks_.on_bridge_call) hooks_.on_bridge_call(self_, std::move(params));
    }

    // Closing the TCP socket directly makes pending reads and writes fail at once, which is how a
    // silent peer is cut.
    void cut() {
        beast::error_code ignored;
        ws_.next_layer().tcp().socket().close(ignored);
    }

    // `reason` is what the calls still waiting for a reply get.
    void end(const char* reason = kCdpConnectionClosed) {
        // Guards against a second run, since both a failing read and a failing write can call
        // end().
        if (ended_) return;
        ended_ = true;
        for (auto& [id, reply] : pending_) reply->set_value(core::fail(reason));
        pending_.clear();
        // The disconnect status is sent only when this session was still the published one, so a
        // closed or replaced session stays quiet.
        if (hooks_.slot && hooks_.slot->take_if_current(self_.generation) && hooks_.send_status) {
            hooks_.send_status(kCdpDisconnectedStatus);
        }
        // Closing the channel makes later cdp_call sends fail at once and drops queued commands,
        // breaking their promises.
        receiver_->close();
        close_timer_.cancel();
        cut();  // the outstanding read (and write) finish with an error and the loop runs dry
    }

    asio::io_context& ioc_;
    Ws& ws_;
    std::shared_ptr<CdpChannel> receiver_;
    CdpSession self_;
    CdpSessionHooks hooks_;
    asio::steady_timer close_timer_;
    beast::flat_buffer buffer_;
    // The last id given out; replies are matched against `pending_` rather than against this
    // counter.
    std::uint64_t next_id_ = 0;
    // Calls written or waiting to be written, by id; each entry is fulfilled exactly once, by a
    // reply or by end().
    std::unordered_map<std::uint64_t, std::shared_ptr<std::promise<core::Result<Json>>>> pending_;
    std::deque<Outgoing> writes_;
    bool writing_ = false;
    bool closing_ = false;
    bool ended_ = false;
};

}  // namespace

void run_cdp_session(CdpSocketPtr socket, std::shared_ptr<CdpChannel> receiver, CdpSession self,
                     CdpSessionHooks hooks) {
    // Without a socket, the channel is closed at once, so every caller's send fails instead of
    // waiting.
    if (!socket) {
        receiver->close();
        return;
    }
    SessionRunner r(socket->ioc, *socket->ws, std::move(receiver), std::move(self), std::move(hooks));
    r.run();
}

namespace {

// Every session thread of the process, so that quitting closes and joins them.
core::OwnedThreads& session_threads() {
    // Allocated once and kept for the whole process.
    static core::OwnedThreads* threads = new core::OwnedThreads;  // never destroyed: see stop_cdp_sessions
    return *threads;
}

}  // namespace

CdpSession spawn_cdp_session(CdpSocketPtr socket, CdpSessionHooks hooks) {
    auto [receiver, sender] = make_cdp_channel();
    // The session carries the first sender handle; the runner's own copy in `self` keeps the
    // channel's sender side alive while it runs.
    CdpSession self{sender, next_cdp_generation()};
    std::weak_ptr<CdpChannel> commands = sender;
    // The move-only socket is wrapped in a shared_ptr so the lambda can be copied. The second
    // function queues a close through a weak handle, so it does not keep the channel alive and
    // does nothing once every sender is gone.
    session_threads().start(
        [socket = std::make_shared<CdpSocketPtr>(std::move(socket)), receiver = std::move(receiver), self,
         hooks = std::move(hooks)]() mutable {
            run_cdp_session(std::move(*socket), std::move(receiver), std::move(self), std::move(hooks));
        },
        [commands] {
            if (auto channel = commands.lock()) (void)channel->send(CdpClose{std::make_shared<std::promise<void>>()});
        });
    return self;
}

// Stands in for a page without any socket. It answers every call with a true result and passes on
// the JSON argument of each evaluated call expression.
void test_page_session(std::shared_ptr<CdpChannel> receiver, std::function<void(Json)> forward,
                       std::function<void()> on_end) {
    while (auto command = receiver->receive()) {
        if (auto* close = std::get_if<CdpClose>(&*command)) {
            close->done->set_value();
            break;
        }
        auto& call = std::get<CdpCall>(*command);
        if (call.params.is_object()) {
            auto e = call.params.find("expression");
            if (e != call.params.end() && e->is_string()) {
                const std::string& expr = e->get_ref<const std::string&>();
                // The argument is taken after the last ")(" with trailing parentheses removed:
                // "f)({\"a\":1})" yields {"a":1}. Text that does not parse as JSON is not
                // forwarded.
                if (auto at = expr.rfind(")("); at != std::string::npos) {
                    std::string arg = expr.substr(at + 2);
                    while (!arg.empty() && arg.back() == ')') arg.pop_back();
                    auto parsed = core::read_json(arg);
                    if (parsed && forward) forward(std::move(*parsed));
                }
            }
        }
        // Every call gets this reply, whether or not an argument was found, so callers always see
        // success.
        call.reply->set_value(Json{{"result", {{"value", true}}}});
    }
    // The loop also ends when the channel is closed or the senders are gone with nothing queued;
    // closing here makes later sends fail.
    receiver->close();
    if (on_end) on_end();
}

core::Result<CdpSession> spawn_test_page_session(std::function<void(Json)> forward, std::function<void()> on_end) {
    // Outside test mode no thread is started and no channel made.
    if (!core::test_mode()) return core::fail("The test page session exists only in test mode");
    auto [receiver, sender] = make_cdp_channel();
    CdpSession session{std::move(sender), next_cdp_generation()};
    std::weak_ptr<CdpChannel> commands = session.commands;
    session_threads().start(
        [receiver = std::move(receiver), forward = std::move(forward), on_end = std::move(on_end)]() mutable {
            test_page_session(std::move(receiver), std::move(forward), std::move(on_end));
        },
        [commands] {
            if (auto channel = commands.lock()) (void)channel->send(CdpClose{std::make_shared<std::promise<void>>()});
        });
    return session;
}

bool stop_cdp_sessions(std::chrono::milliseconds bound) { return session_threads().stop(bound); }

// ---------------------------------------------------------------------------------------------
// Calls

core::Result<Json> cdp_call(const CdpSession& session, const std::string& method, Json params,
                            std::chrono::milliseconds limit) {
    // A session without a channel fails at once with kCdpClosed, as does a channel whose receiver
    // has ended.
    if (!session.commands) return core::fail(kCdpClosed);
    auto reply = std::make_shared<std::promise<core::Result<Json>>>();
    auto answer = reply->get_future();
    if (!session.commands->send(CdpCall{method, std::move(params), std::move(reply)})) return core::fail(kCdpClosed);
    // On a timeout the promise stays registered in the runner. A late reply then fulfils a future
    // nobody reads, and the caller sees only the timeout text.
    if (answer.wait_for(limit) != std::future_status::ready) return core::fail(method + " 超时");
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return core::fail(kCdpClosed);  // the session went without answering
    }
}

// Evaluates `expression` by value without waiting on promises, and reduces the protocol reply to
// the value itself or an error text.
core::Result<Json> cdp_evaluate(const CdpSession& session, const std::string& expression,
                                std::chrono::milliseconds limit) {
    Json params = Json::object();
    params["expression"] = expression;
    params["returnByValue"] = true;
    params["awaitPromise"] = false;
    auto r = cdp_call(session, "Runtime.evaluate", std::move(params), limit);
    if (!r) return r;
    const Json& v = *r;
    // A null or non-object reply counts as success with a null value.
    if (!v.is_object()) return Json(nullptr);
    // A thrown exception becomes an error. The text is exception.description when present, else
    // the details' "text", else kCdpScriptFailed when neither is a string.
    if (auto details = v.find("exceptionDetails"); details != v.end()) {
        static const Json::json_pointer description("/exception/description");
        const Json* chosen = nullptr;
        if (details->is_object()) {
            if (details->contains(description)) chosen = &details->at(description);
            else if (auto t = details->find("text"); t != details->end()) chosen = &*t;
        }
        if (chosen && chosen->is_string()) return core::fail(chosen->get<std::string>());
        return core::fail(kCdpScriptFailed);
    }
    // Without a value at /result/value, for instance when the expression yields undefined, the
    // result is null.
    static const Json::json_pointer value("/result/value");
    if (v.contains(value)) return v.at(value);
    return Json(nullptr);
}

void shutdown_cdp_session(const CdpSession& session, std::chrono::milliseconds limit) {
    if (!session.commands) return;
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // A failed send means the session has already ended, so there is nothing to wait for.
    if (!session.commands->send(CdpClose{std::move(done)})) return;
    // Waits at most `limit`. The runner itself cuts the socket after 300 ms if the peer never
    // completes the close, and `done` is set only after end() has run.
    finished.wait_for(limit);
}

// The slot is emptied before the close, so the session's end() finds it gone and sends no
// disconnect status.
void close_cdp_session(CdpSessionSlot& slot) {
    if (auto session = slot.take()) shutdown_cdp_session(*session);
}

}  // namespace codex
