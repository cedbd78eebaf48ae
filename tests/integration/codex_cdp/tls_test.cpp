// The DevTools socket over TLS ("wss://"): a real TLS server in front of the scripted endpoint,
// with certificates made for the test by the openssl tool. The session must work through a
// certificate the system trusts for the host it dialled, and nothing may reach the endpoint
// when the certificate is untrusted or names another host.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "codex/cdp_session.hpp"
#include "core/json.hpp"
#include "fake_devtools.hpp"
#include "test_support.hpp"

namespace {

using cdptest::FakeDevTools;
using codex::Json;
namespace ts = testsupport;
using namespace std::chrono_literals;

// Test certificates: a private authority, and server certificates signed by it or by themselves.
class Certificates {
public:
    // The authority's key and certificate are made once per Certificates object in its temp
    // directory, and every server() call that signs needs both files.
    Certificates() {
        openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Morvel Test Authority",
                 "-keyout", path("ca.key"), "-out", path("ca.pem")});
    }
    // A key and a certificate for `dns_name`, signed by the authority (or by itself).
    std::pair<std::string, std::string> server(const std::string& name, const std::string& dns_name,
                                               bool signed_by_authority = true) {
        const std::string key = path(name + ".key"), cert = path(name + ".pem"), csr = path(name + ".csr");
        const std::string ext = path(name + ".ext");
        // x509 -req reads the subjectAltName from this file, so a signed certificate names
        // dns_name as a DNS entry, e.g. "subjectAltName=DNS:localhost". The self-signed branch
        // passes the same entry with -addext.
        ts::write_file(ext, "subjectAltName=DNS:" + dns_name + "\n");
        if (signed_by_authority) {
            openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + dns_name, "-keyout", key, "-out", csr});
            openssl({"x509", "-req", "-in", csr, "-CA", path("ca.pem"), "-CAkey", path("ca.key"), "-CAcreateserial",
                     "-days", "2", "-extfile", ext, "-out", cert});
        } else {
            // The self-signed certificate does name the host, so it can only be refused because no
            // trusted authority signed it.
            openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + dns_name,
                     "-addext", "subjectAltName=DNS:" + dns_name, "-keyout", key, "-out", cert});
        }
        return {key, cert};
    }
    std::string authority() const { return path("ca.pem"); }

private:
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    static void openssl(std::vector<std::string> args) {
        args.insert(args.begin(), "openssl");
        auto r = ts::run(args);
        // Any non-zero exit throws with openssl's error output, so a broken tool fails the test
        // before a server starts.
        if (r.status != 0) throw std::runtime_error("openssl " + args[1] + " failed: " + r.err);
    }
    ts::TempDir dir_;
};

// sin_port stays zero from value-initialisation, so the kernel picks a free port, and getsockname
// reads it back into port.
int listen_loopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// Returns -1 when the socket cannot be made or the connect fails, closing the socket in the second
// case.
int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Loops until every byte is sent, since send may take only part of the buffer. MSG_NOSIGNAL turns
// a closed peer into an error return instead of SIGPIPE, and any return of zero or less ends with
// false.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A TLS server on 127.0.0.1 that hands every connection's plain bytes to a backend port, as a
// TLS-terminating proxy in front of a browser's DevTools endpoint would. Counts the connections
// whose TLS handshake completed.
class TlsFront {
public:
    // The certificate and key are loaded before the listener and thread start, so a bad file
    // throws with nothing to join.
    TlsFront(const std::pair<std::string, std::string>& key_and_cert, int backend_port) : backend_(backend_port) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, key_and_cert.second.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, key_and_cert.first.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("cannot load the test certificate");
        }
        listen_fd_ = listen_loopback(port_);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // Shutting the listening socket makes the blocked accept fail, so accept_loop returns. The
    // acceptor must be joined before workers_ is read, because it appends to that vector. Shutting
    // every accepted socket under the mutex then wakes workers blocked in poll or SSL_read, so
    // their joins finish.
    ~TlsFront() {
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
        ::close(listen_fd_);
        SSL_CTX_free(ctx_);
    }
    int port() const { return port_; }
    int handshakes() const { return handshakes_; }

private:
    // A failed accept, which includes the one caused by the destructor's shutdown, ends the loop.
    // Each new fd and its worker are added under the mutex that the destructor takes.
    void accept_loop() {
        while (!stopping_) {
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) return;
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }
    // A handshake is counted, and the backend dialled, only after SSL_accept succeeds. So a client
    // that refuses the certificate leaves handshakes at 0 and sends nothing to the scripted
    // endpoint, which is what the refusal test checks.
    void serve(int client) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) == 1) {
            ++handshakes_;
            int backend = connect_loopback(backend_);
            if (backend >= 0) {
                pump(ssl, client, backend);
                ::close(backend);
            }
        }
        SSL_free(ssl);
        std::lock_guard lock(mutex_);
        ::shutdown(client, SHUT_RDWR);
    }
    // One thread per connection and blocking sockets: the TLS object is only ever used here.
    static void pump(SSL* ssl, int client, int backend) {
        char buf[16384];
        for (;;) {
            // Bytes already decrypted inside the TLS object do not make the socket readable, so
            // poll is skipped while SSL_pending reports any. Otherwise poll could block on data
            // that has already arrived.
            if (SSL_pending(ssl) == 0) {
                pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) return;
                // The backend side is served first. A hang-up or error also lands here, because
                // recv then returns 0 or -1 and ends the pump.
                if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                    ssize_t n = ::recv(backend, buf, sizeof buf, 0);
                    if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) return;
                    continue;
                }
                // If neither side is ready, poll again. When the client side is ready, fall
                // through to SSL_read.
                if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            }
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0 || !write_all(backend, buf, static_cast<std::size_t>(n))) return;
        }
    }

    SSL_CTX* ctx_ = nullptr;
    int backend_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    // Atomic because the worker threads increment it while the test thread reads it through
    // handshakes().
    std::atomic<int> handshakes_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
};

// The scripted endpoint, answering "T.ok" with its id.
FakeDevTools echo_endpoint() {
    // Every HTTP path is answered with 404, and WebSocket messages other than "T.ok" get no reply.
    return FakeDevTools([](const std::string&) { return cdptest::HttpAnswer{404, ""}; },
                        [](FakeDevTools::Conn& conn, const Json& m) {
                            if (m.value("method", "") == "T.ok") {
                                conn.send(Json{{"id", m["id"]}, {"result", {{"echo", m["id"]}}}}.dump());
                            }
                        });
}

std::string wss_url(const std::string& host, int port) {
    return "wss://" + host + ":" + std::to_string(port) + "/devtools/page/page1";
}

TEST(CdpSocketTls, TrustedCertificateForTheDialledHostCarriesTheSession) {
    Certificates certs;
    FakeDevTools fake = echo_endpoint();
    TlsFront front(certs.server("localhost", "localhost"), fake.port());
    // Points the default trust store at the private authority for the rest of the test, before the
    // connection is dialled.
    ts::ScopedEnv trust("SSL_CERT_FILE", certs.authority());

    auto socket = codex::connect_cdp_socket(wss_url("localhost", front.port()));
    ASSERT_TRUE(socket) << socket.error();
    codex::CdpSession session = codex::spawn_cdp_session(std::move(*socket), codex::CdpSessionHooks{});
    auto answer = codex::cdp_call(session, "T.ok", Json::object());
    ASSERT_TRUE(answer) << answer.error();
    // The echoed value equals the id the endpoint received, showing the request and its answer
    // both crossed the TLS front.
    EXPECT_EQ((*answer)["echo"], fake.received().at(0)["id"]);
    EXPECT_EQ(fake.received().at(0)["method"], "T.ok");
    codex::shutdown_cdp_session(session);
    // Exactly one TLS connection was made for the whole session.
    EXPECT_EQ(front.handshakes(), 1);
}

TEST(CdpSocketTls, UntrustedOrMisnamedCertificatesAreRefusedBeforeAnythingIsSent) {
    Certificates certs;
    struct Case {
        const char* what;
        std::pair<std::string, std::string> key_and_cert;
        std::string dialled_host;
    };
    const std::vector<Case> cases = {
        {"signed for another host", certs.server("elsewhere", "elsewhere.test"), "localhost"},
        {"signed by itself", certs.server("own", "localhost", false), "localhost"},
        {"names the host but the address was dialled", certs.server("named", "localhost"), "127.0.0.1"},
    };
    ts::ScopedEnv trust("SSL_CERT_FILE", certs.authority());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDevTools fake = echo_endpoint();
        TlsFront front(c.key_and_cert, fake.port());
        auto socket = codex::connect_cdp_socket(wss_url(c.dialled_host, front.port()));
        ASSERT_FALSE(socket);
        // rfind with position 0 only matches at the start, so this checks that the error begins
        // with the prefix.
        EXPECT_EQ(socket.error().rfind("WebSocket connection failed: ", 0), 0u) << socket.error();
        // The client aborts during the handshake, so SSL_accept fails and nothing is counted,
        // dialled or forwarded.
        EXPECT_EQ(front.handshakes(), 0);
        EXPECT_TRUE(fake.received().empty());
        EXPECT_TRUE(fake.http_paths().empty());
    }
}

}  // namespace
