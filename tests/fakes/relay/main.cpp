// fake_relay --host 127.0.0.1 --port 0 [--seed seed.json] [--token-lifetime seconds]
// Listens on host:port (port 0 picks a free one), prints "ready <port>" on stdout once it accepts
// connections, and serves until it is ended by a signal. One thread per connection, keep-alive.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "relay.hpp"

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Serves one connection until the client closes it, a read or write fails, or a response is not
// keep-alive. The buffer outlives each request because bytes read past one request belong to the
// next; the parser is made anew for each request because a parser handles one message.
void serve(tcp::socket socket, fakerelay::Relay& relay) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // Bodies up to 64 MiB are accepted; a larger one fails the read and closes the connection.
        parser.body_limit(64 * 1024 * 1024);
        http::read(socket, buffer, parser, ec);
        // A client closing the connection shows up here as an error and ends the loop.
        if (ec) break;
        auto& req = parser.get();
        fakerelay::Incoming in;
        in.method = std::string(req.method_string());
        in.target = std::string(req.target());
        for (const auto& field : req) in.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        in.body = req.body();

        http::response<http::string_body> res;
        res.version(req.version());
        // A request or control call the fake cannot handle (a value of the wrong type, a number out
        // of range) is answered with a 500 naming the cause; it must not end the whole server.
        try {
            fakerelay::Outgoing out = relay.handle(in);
            // The delay from a queued failure is slept after handle has returned, so it holds up
            // only this connection and not the relay's lock.
            if (out.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(out.delay_ms));
            res.result(out.status);
            for (const auto& [name, value] : out.headers) res.insert(name, value);
            res.body() = std::move(out.body);
        } catch (const std::exception& e) {
            // Resetting drops any status, headers or body set before the throw.
            res = {};
            res.version(req.version());
            res.result(http::status::internal_server_error);
            res.insert(http::field::content_type, "application/json; charset=utf-8");
            fakerelay::Json error = {{"success", false}, {"message", std::string("fake relay: ") + e.what()}};
            // The replace handler keeps invalid UTF-8 in the exception text from making dump throw
            // inside the catch.
            res.body() = error.dump(-1, ' ', false, fakerelay::Json::error_handler_t::replace);
        }
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        http::write(socket, res, ec);
        if (ec || !res.keep_alive()) break;
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
}

int usage() {
    std::cerr << "usage: fake_relay --host HOST --port PORT [--seed FILE] [--token-lifetime SECONDS]\n";
    return 64;
}

}  // namespace

// Options come in flag-value pairs. A flag without a value, an unknown flag, a number stoi or
// stoll cannot read, or a seed file that does not parse as JSON all end in the usage message with
// status 64.
int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    std::int64_t lifetime = 7200;
    fakerelay::Json seed = fakerelay::Json::object();
    try {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            if (i + 1 >= argc) return usage();
            std::string v = argv[++i];
            if (a == "--host") {
                host = v;
            } else if (a == "--port") {
                port = static_cast<unsigned short>(std::stoi(v));
            } else if (a == "--token-lifetime") {
                lifetime = std::stoll(v);
            } else if (a == "--seed") {
                std::ifstream f(v);
                std::stringstream ss;
                ss << f.rdbuf();
                seed = fakerelay::Json::parse(ss.str());
            } else {
                return usage();
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "fake_relay: " << e.what() << "\n";
        return usage();
    }

    fakerelay::Relay relay(seed, lifetime);
    net::io_context io;
    tcp::acceptor acceptor(io);
    try {
        tcp::endpoint endpoint(net::ip::make_address(host), port);
        acceptor.open(endpoint.protocol());
        // Lets a restarted fake bind the same port while old connections linger in TIME_WAIT.
        acceptor.set_option(net::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
    } catch (const std::exception& e) {
        std::cerr << "fake_relay: cannot listen on " << host << ":" << port << ": " << e.what() << "\n";
        return 1;
    }
    // With port 0 the system chose the port, so the bound one is read back; endl flushes, so a
    // waiting test sees the line at once.
    std::cout << "ready " << acceptor.local_endpoint().port() << std::endl;

    for (;;) {
        beast::error_code ec;
        tcp::socket socket(io);
        acceptor.accept(socket, ec);
        if (ec) continue;
        // Each connection gets a detached thread sharing the one Relay, which serialises calls
        // with its own mutex; relay lives until the process ends, since this loop never returns.
        std::thread(serve, std::move(socket), std::ref(relay)).detach();
    }
}
