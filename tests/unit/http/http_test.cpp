// The HTTP client against real loopback servers: a raw socket server that records the request
// bytes as they arrive (header order), and cpp-httplib servers on 127.0.0.1 and 127.0.0.2 (two
// origins) for redirects, cookies, time-outs and downloads.
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/http.hpp"
#include "core/sanitize.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using core::HttpClient;
using core::HttpClientOptions;
using core::HttpHeaders;
using core::HttpRequest;
using core::DownloadFailure;
using core::DownloadStage;
using core::FileDownloadSpec;
using core::RedirectRule;
using core::redirect_allowed;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A listening TCP socket on 127.0.0.1 and a free port.
int listen_on_loopback(int& port) {
    // A zeroed sockaddr_in leaves the port at 0, so bind lets the kernel choose a free port;
    // getsockname below reads the choice back.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0)
        throw std::runtime_error("test server cannot listen");
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // sin_port is in network byte order, so ntohs turns it into the number used in URLs.
    port = ntohs(a.sin_port);
    return fd;
}

// Accepts one connection at a time, keeps the request head lines and body exactly as received,
// answers 200 "ok" and closes.
class RawServer {
public:
    // One entry per accepted connection: lines holds the request line and then each header line
    // exactly as sent, without its CRLF; body holds the bytes after the blank line.
    struct Seen {
        std::vector<std::string> lines;
        std::string body;
    };

    // The socket is listening before the thread starts, so url() works at once and early
    // connections wait in the backlog of 8 until accept takes them.
    RawServer() {
        fd_ = listen_on_loopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting down the listening socket makes the blocked accept return an error, which ends
    // serve; the descriptor is closed only after the join, so the thread never uses a closed or
    // reused number.
    ~RawServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }
    // Returns a copy taken under the lock, so a test can read while the serving thread still
    // appends.
    std::vector<Seen> seen() {
        std::lock_guard l(m_);
        return seen_;
    }

private:
    // Serves connections one after another on a single thread; each connection carries exactly one
    // request.
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string data;
            char buf[65536];
            size_t head_end = std::string::npos;
            size_t want = 0;
            // Reads until the head is complete and Content-Length more bytes have arrived, or
            // until the peer closes or fails.
            for (;;) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                data.append(buf, static_cast<size_t>(n));
                // The head end is searched only until first found. Content-Length is looked up in
                // a lower-cased copy, and the leading CRLF keeps the request line from matching.
                // 17 is the length of "\r\ncontent-length:", and stoul skips the space after it.
                // Example: "Content-Length: 7" gives want 7, so the loop stops once data holds
                // head_end + 4 + 7 bytes. Without the header want stays 0 and reading stops right
                // after the blank line.
                if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
                    std::string lower = data.substr(0, head_end);
                    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                    auto cl = lower.find("\r\ncontent-length:");
                    if (cl != std::string::npos) want = std::stoul(lower.substr(cl + 17));
                }
                if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
            }
            Seen s;
            // A connection closed before a full head still adds an entry, with no lines and no
            // body.
            if (head_end != std::string::npos) {
                std::string head = data.substr(0, head_end);
                // The head excludes the final CRLF, so the last line has none; find then returns
                // npos and substr takes the rest. Example: "GET /a HTTP/1.1\r\nHost: h" splits
                // into two lines.
                for (size_t pos = 0;;) {
                    size_t e = head.find("\r\n", pos);
                    s.lines.push_back(head.substr(pos, e - pos));
                    if (e == std::string::npos) break;
                    pos = e + 2;
                }
                s.body = data.substr(head_end + 4);
            }
            {
                std::lock_guard l(m_);
                seen_.push_back(std::move(s));
            }
            // Connection: close and the close below make the client open a new connection for
            // every request, which serve needs because it reads only one request per connection.
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            [[maybe_unused]] auto w = ::write(c, answer.data(), answer.size());
            ::close(c);
        }
    }

    // fd_ is the listening socket; m_ guards seen_, which serve appends to and seen() copies.
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex m_;
    std::vector<Seen> seen_;
};

// Method, path and headers of a request (the body is read after routing; handlers echo it).
struct Recorded {
    // Headers is a multimap, so count(name) in the redirect test reports how many times a name
    // arrived.
    std::string method, path;
    httplib::Headers headers;
};

// A cpp-httplib server on host and a free port, recording every request.
class TestServer {
public:
    // Routes may be added before or after start(); the constructor only installs the recorder.
    explicit TestServer(const std::string& host = "127.0.0.1") : host_(host) {
        // Recorded before the handler answers, so the client never sees an answer before its record.
        srv_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard l(m_);
            log_.push_back({req.method, req.path, req.headers});
            // Unhandled lets routing go on to the Get/Post handler after the request is logged.
            return httplib::Server::HandlerResponse::Unhandled;
        });
    }
    // stop makes listen_after_bind return, so the join cannot hang; joinable guards a server that
    // was never started.
    ~TestServer() {
        srv_.stop();
        if (thread_.joinable()) thread_.join();
    }
    httplib::Server& srv() { return srv_; }
    // bind_to_any_port returns the chosen port, and the listening loop runs on its own thread. The
    // ASSERTs return from start only, and the test then ends on the recorded failure.
    // wait_for_port holds the test back until connections are accepted.
    void start() {
        port_ = srv_.bind_to_any_port(host_);
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { srv_.listen_after_bind(); });
        ASSERT_TRUE(testsupport::wait_for_port(port_, 5s, host_));
    }
    std::string origin() const { return "http://" + host_ + ":" + std::to_string(port_); }
    std::string url(const std::string& path) const { return origin() + path; }
    std::vector<Recorded> log() {
        std::lock_guard l(m_);
        return log_;
    }
    // Works on a snapshot of the log; matches the path exactly.
    std::vector<Recorded> requests_to(const std::string& path) {
        std::vector<Recorded> out;
        for (auto& r : log())
            if (r.path == path) out.push_back(r);
        return out;
    }

private:
    std::string host_;
    int port_ = 0;
    httplib::Server srv_;
    std::thread thread_;
    std::mutex m_;
    std::vector<Recorded> log_;
};

// Builds a client for one test step: the redirect limit, whether redirects to another origin are
// refused, and the total time allowed; the connect time-out is always 5 s.
HttpClient client(int max_redirects = 10, std::chrono::milliseconds total = 10s, bool refuse_foreign = false) {
    HttpClientOptions o;
    o.max_redirects = max_redirects;
    o.refuse_foreign_redirects = refuse_foreign;
    o.total_timeout = total;
    o.connect_timeout = 5s;
    return HttpClient(o);
}

// The expected lines show that the client adds only Host, and Content-Length when there is a body.
// It adds no Accept, User-Agent, Content-Type or Expect header, keeps the caller's order and
// spelling, writes an empty value as "Empty:" and keeps the query string in the request line.
TEST(HttpClient, SendsExactlyTheGivenHeadersInOrder) {
    RawServer raw;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(raw.port());
    const std::string big(2 * 1024 * 1024, 'x');  // large enough that curl would ask "Expect: 100-continue"
    struct Case {
        HttpRequest request;
        std::vector<std::string> lines;
    } cases[] = {
        {{"GET", raw.url("/a"), {{"X-Trace", "1"}, {"Authorization", "Bearer abc"}, {"x-lower", "v"}, {"Empty", ""}}, {}},
         {"GET /a HTTP/1.1", host, "X-Trace: 1", "Authorization: Bearer abc", "x-lower: v", "Empty:"}},
        {{"POST", raw.url("/b"),
          {{"Content-Type", "application/json"}, {"User-Agent", "Brisant/1.0.2"}, {"Accept", "*/*"}},
          std::string(R"({"k":1})")},
         {"POST /b HTTP/1.1", host, "Content-Type: application/json", "User-Agent: Brisant/1.0.2", "Accept: */*",
          "Content-Length: 7"}},
        {{"POST", raw.url("/c"), {}, big}, {"POST /c HTTP/1.1", host, "Content-Length: 2097152"}},
        {{"DELETE", raw.url("/d?x=1"), {{"New-Api-User", "42"}}, {}}, {"DELETE /d?x=1 HTTP/1.1", host, "New-Api-User: 42"}},
    };
    // One client serves every case; each request still arrives on its own connection because the
    // raw server closes after answering.
    auto c = client();
    for (const auto& cs : cases) {
        auto r = c.send(cs.request);
        ASSERT_TRUE(r.ok()) << cs.request.url << ": " << r.error();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "ok");
    }
    auto seen = raw.seen();
    // One entry per case means exactly one connection per request, with no extra handshake
    // requests.
    ASSERT_EQ(seen.size(), std::size(cases));
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].lines, cases[i].lines) << "case " << i;
        // value_or("") covers GET and DELETE: with no body given, none must arrive.
        EXPECT_EQ(seen[i].body, cases[i].request.body.value_or("")) << "case " << i;
    }
    // A line break inside a header would smuggle in extra header lines: refused before sending.
    auto injected = c.send({"GET", raw.url("/e"), {{"Cookie", "a=1\r\nX-Evil: 1"}}, {}});
    EXPECT_FALSE(injected.ok());
    // Any connection reaching the raw server would add an entry, even an empty one, so an
    // unchanged count shows the injected request was never sent.
    EXPECT_EQ(raw.seen().size(), std::size(cases));
}

// The response keeps repeated headers as separate values. Lookup ignores case, and header()
// returns the value without the spaces around it.
TEST(HttpClient, KeepsEveryResponseHeaderInOrder) {
    TestServer s;
    s.srv().Get("/cookies", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Set-Cookie", "session=abc; Path=/; HttpOnly");
        res.set_header("Set-Cookie", "theme=dark");
        res.set_header("X-Custom", "  spaced value ");
        res.set_content("body", "text/plain");
    });
    s.start();
    auto r = client().send({"GET", s.url("/cookies"), {}, {}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "body");
    EXPECT_EQ(r->effective_url, s.url("/cookies"));
    EXPECT_THAT(r->header_values("set-cookie"), ElementsAre("session=abc; Path=/; HttpOnly", "theme=dark"));
    EXPECT_EQ(r->header("x-custom"), "spaced value");
    EXPECT_EQ(r->header("Content-Type"), "text/plain");
    EXPECT_EQ(r->header("X-Missing"), std::nullopt);
    // Arrival order: both cookies appear in the list in the order the server sent them.
    std::vector<std::string> names;
    // headers is a sequence of name/value pairs in the server's spelling, so the names can be
    // searched in arrival order.
    for (const auto& h : r->headers) names.push_back(h.first);
    auto first = std::find(names.begin(), names.end(), "Set-Cookie");
    ASSERT_NE(first, names.end());
    EXPECT_EQ(*(first + 1), "Set-Cookie");
}

TEST(HttpClient, FollowsRedirectsItself) {
    TestServer a("127.0.0.1"), b("127.0.0.2");
    // Each redirect answer carries a body, so a 3xx that is not followed can be recognised by
    // "redirect body".
    auto redirect = [](int status, std::string to) {
        return [status, to](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_header("Location", to);
            res.set_content("redirect body", "text/plain");
        };
    };
    // Echoes method and body: "GET:" shows that a POST was turned into a GET and its body dropped,
    // and "POST:..." shows that both were kept.
    auto final_handler = [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.method + ":" + req.body, "text/plain");
    };
    for (TestServer* s : {&a, &b}) {
        s->srv().Get("/final", final_handler);
        s->srv().Post("/final", final_handler);
    }
    // b is started first because a's /cross route below needs b.url, which needs b's port, known
    // only after start.
    b.start();
    a.srv().Get("/chain", redirect(302, "/hop"));
    // "final" is relative: resolved against /hop it becomes /final, so /chain goes 302 to /hop,
    // then 307 to /final.
    a.srv().Get("/hop", redirect(307, "final"));
    a.srv().Get("/cross", redirect(302, b.url("/final")));
    a.srv().Post("/see-other", redirect(303, "/final"));
    a.srv().Post("/found", redirect(302, "/final"));
    a.srv().Post("/temporary", redirect(307, "/final"));
    a.srv().Post("/permanent", redirect(308, "/final"));
    a.srv().Get("/loop", redirect(302, "/loop"));
    a.srv().Get("/to-file", redirect(302, "file:///etc/passwd"));
    a.start();

    // These routes also send POSTs to b's origin; they are added while a is already serving.
    a.srv().Post("/cross-found", redirect(302, b.url("/final")));
    a.srv().Post("/cross-temporary", redirect(307, b.url("/final")));
    a.srv().Post("/cross-permanent", redirect(308, b.url("/final")));
    // Credential-like headers that must reach a same-origin target and must never reach another
    // origin; X-Other is the only harmless one, and it alone forms the plain set.
    const HttpHeaders credentials = {{"Authorization", "Bearer t"},   {"Cookie", "session=abc"},
                                     {"New-Api-User", "7"},          {"X-Auth-Session", "s1"},
                                     {"Proxy-Authorization", "Basic x"}, {"X-Other", "kept"}};
    const HttpHeaders plain = {{"X-Other", "kept"}};
    struct Case {
        std::string name, method, path;
        const HttpHeaders* headers;
        int max_redirects;
        TestServer* lands_on;  // nullptr: no final request
        long status;           // 0: the request fails with the cross-origin text
        std::string body;      // the final answer's body
    } cases[] = {
        {"same-origin chain keeps headers", "GET", "/chain", &credentials, 10, &a, 200, "GET:"},
        {"303 turns POST into GET", "POST", "/see-other", &credentials, 10, &a, 200, "GET:"},
        {"302 turns POST into GET", "POST", "/found", &credentials, 10, &a, 200, "GET:"},
        {"307 keeps POST and body", "POST", "/temporary", &credentials, 10, &a, 200, "POST:payload"},
        {"308 keeps POST and body", "POST", "/permanent", &credentials, 10, &a, 200, "POST:payload"},
        {"limit 0 returns the 3xx", "GET", "/chain", &credentials, 0, nullptr, 302, "redirect body"},
        // Limit -1 here: limit 0 with refuse_foreign_redirects. Not following, such a client
        // still tells a guarded request sent to another origin; a plain one gets the 3xx.
        {"limit 0, cross-origin with credentials, told", "GET", "/cross", &credentials, -1, nullptr, 0, ""},
        {"limit 0, cross-origin with credentials", "GET", "/cross", &credentials, 0, nullptr, 302, "redirect body"},
        {"limit 0, cross-origin 307 of a POST, told", "POST", "/cross-temporary", &plain, -1, nullptr, 0, ""},
        {"limit 0, cross-origin plain GET, told", "GET", "/cross", &plain, -1, nullptr, 302, "redirect body"},
        {"limit 0, same-origin chain, told", "GET", "/chain", &credentials, -1, nullptr, 302, "redirect body"},
        // Nothing to protect: a plain GET goes on to the other origin.
        {"cross-origin plain GET follows", "GET", "/cross", &plain, 10, &b, 200, "GET:"},
        // Credentials or a body never reach another origin, nor is its answer taken for ours.
        {"cross-origin GET with credentials", "GET", "/cross", &credentials, 10, nullptr, 0, ""},
        {"cross-origin 302 of a POST", "POST", "/cross-found", &plain, 10, nullptr, 0, ""},
        {"cross-origin 307 of a POST", "POST", "/cross-temporary", &plain, 10, nullptr, 0, ""},
        {"cross-origin 308 of a POST", "POST", "/cross-permanent", &credentials, 10, nullptr, 0, ""},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        // Both servers are shared by all cases, so each case compares against its own starting
        // counts.
        size_t before_a = a.requests_to("/final").size(), before_b = b.requests_to("/final").size();
        // A POST always carries a body and a Content-Type, so the cases test both being kept or
        // dropped on a redirect.
        HttpRequest req{cs.method, a.url(cs.path), *cs.headers, {}};
        if (cs.method == "POST") {
            req.headers.emplace_back("Content-Type", "text/plain");
            req.body = "password=secret";
        }
        // A table limit of -1 becomes limit 0 with refuse_foreign_redirects on; any other value is
        // the limit with refusal off.
        auto r = client(std::max(cs.max_redirects, 0), 10s, cs.max_redirects < 0).send(req);
        // Refused cases must fail with the cross-origin text, and b must not have received a
        // /final request.
        if (cs.status == 0) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), core::kCrossOriginRedirectRefused);
            EXPECT_EQ(b.requests_to("/final").size(), before_b);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->status, cs.status);
        EXPECT_EQ(r->body, cs.body == "POST:payload" ? "POST:password=secret" : cs.body);
        // Without a final request the 3xx itself is the result: its Location is b's /final for
        // /cross and "/hop" for /chain, effective_url is the first URL, and neither server saw
        // /final.
        if (!cs.lands_on) {
            EXPECT_EQ(r->header("Location"), cs.path == "/cross" ? b.url("/final") : "/hop");
            EXPECT_EQ(r->effective_url, a.url(cs.path));
            EXPECT_EQ(a.requests_to("/final").size(), before_a);
            EXPECT_EQ(b.requests_to("/final").size(), before_b);
            continue;
        }
        // A followed chain reports the last URL and adds exactly one /final request on the server
        // it landed on.
        EXPECT_EQ(r->effective_url, cs.lands_on->url("/final"));
        auto finals = cs.lands_on->requests_to("/final");
        ASSERT_EQ(finals.size(), (cs.lands_on == &a ? before_a : before_b) + 1);
        const auto& got = finals.back().headers;
        // Every header given, credentials included, arrives exactly once at the final target; for
        // the cross-origin plain GET this is only X-Other.
        for (const auto& [name, value] : *cs.headers) EXPECT_EQ(got.count(name), 1u) << name;
        // For a POST turned into GET, the Content-Type added above must be gone along with the
        // body.
        if (cs.body == "GET:") {
            EXPECT_EQ(got.count("Content-Type"), 0u) << "a dropped body takes its type along";
        }
    }

    // Three redirects allowed: the request and three follow-ups reach the server, then it fails.
    size_t loops_before = a.requests_to("/loop").size();
    auto looped = client(3).send({"GET", a.url("/loop"), {}, {}});
    ASSERT_FALSE(looped.ok());
    EXPECT_EQ(looped.error(), "too many redirects");
    EXPECT_EQ(a.requests_to("/loop").size() - loops_before, 4u);

    // Only http and https are followed.
    auto file = client().send({"GET", a.url("/to-file"), {}, {}});
    ASSERT_FALSE(file.ok());
    EXPECT_THAT(file.error(), Not(HasSubstr("root:")));
}

// The handler answers only after 1500 ms, so a 300 ms total limit must end the request first.
TEST(HttpClient, TransportFailuresNameTheirCause) {
    TestServer slow;
    slow.srv().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(1500ms);
        res.set_content("late", "text/plain");
    });
    slow.start();
    const int closed_port = testsupport::free_port();
    struct Case {
        std::string url;
        std::chrono::milliseconds total;
        std::string cause;
    } cases[] = {
        {slow.url("/slow"), 300ms, "operation timed out"},
        {"http://127.0.0.1:" + std::to_string(closed_port) + "/", 5s, "connection refused"},
    };
    // Each failure must arrive within 1200 ms, before the slow answer could, so the cause is the
    // limit or the refusal and not a late reply.
    for (const auto& cs : cases) {
        auto start = std::chrono::steady_clock::now();
        auto r = client(10, cs.total).send({"GET", cs.url, {}, {}});
        ASSERT_FALSE(r.ok()) << cs.url;
        EXPECT_THAT(r.error(), HasSubstr(cs.cause));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms) << cs.url;
    }
    // A scheme other than http or https is refused outright.
    auto ftp = client().send({"GET", "ftp://127.0.0.1/", {}, {}});
    EXPECT_FALSE(ftp.ok());
}

// 3 MiB plus 17 bytes forces several progress steps and a final piece of odd size.
TEST(HttpClient, DownloadStreamsTheFinalBodyWithProgress) {
    TestServer s;
    std::string payload(3 * 1024 * 1024 + 17, '\0');
    // i*31 % 251 repeats only every 251 bytes, so a lost, doubled or reordered piece changes the
    // comparison below.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 % 251);
    s.srv().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(payload, "application/octet-stream");
    });
    s.srv().Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/file");
        res.set_content("not this", "text/plain");
    });
    s.srv().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("no such file", "text/plain");
    });
    s.start();

    std::string got;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    std::vector<std::string> heads;
    // Returning true asks the client to keep streaming.
    auto sink = [&](const char* d, size_t n) {
        got.append(d, n);
        return true;
    };
    auto on_progress = [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); };
    // Called with the final answer's head before any body byte; returning an empty Status lets the
    // transfer go on.
    auto check = [&](const core::HttpResponse& head) -> core::Status {
        heads.push_back(head.effective_url);
        EXPECT_TRUE(head.body.empty());
        EXPECT_EQ(head.header("Content-Length"), std::to_string(payload.size()));
        return {};
    };

    // /moved answers 302 to /file, so the check and the sink see only /file; the redirect's "not
    // this" body never reaches the sink.
    auto r = client().download({"GET", s.url("/moved"), {}, {}}, sink, on_progress, check);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    // A streamed body goes only to the sink; the response keeps the status, headers and final URL.
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(r->effective_url, s.url("/file"));
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_TRUE(got == payload);
    EXPECT_THAT(heads, ElementsAre(s.url("/file")));
    // More than one progress step, with done strictly rising. Example: the last step must be
    // (3145745, 3145745).
    ASSERT_GT(progress.size(), 1u);
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].first, progress[i - 1].first);
    const std::pair<std::uint64_t, std::uint64_t> all{payload.size(), payload.size()};
    EXPECT_EQ(progress.back(), all);

    // A non-2xx body goes into the response, never to the sink.
    got.clear();
    progress.clear();
    // The check expects the payload's Content-Length, which this 12-byte 404 answer lacks, so the
    // test also shows the check is not run for a non-2xx head.
    auto missing = client().download({"GET", s.url("/missing"), {}, {}}, sink, on_progress, check);
    ASSERT_TRUE(missing.ok()) << missing.error();
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "no such file");
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(progress.empty());

    // The head check and the sink can each stop the transfer; the check's text is the error.
    auto refused = client().download({"GET", s.url("/file"), {}, {}}, sink, {},
                                     [](const core::HttpResponse&) { return core::Status(core::fail("too big")); });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "too big");
    EXPECT_TRUE(got.empty());
    size_t calls = 0;
    // ++calls < 2 is true on the first call and false on the second, so the sink stops the
    // download after exactly two pieces.
    auto stopped = client().download({"GET", s.url("/file"), {}, {}}, [&](const char*, size_t) { return ++calls < 2; });
    EXPECT_FALSE(stopped.ok());
    EXPECT_EQ(calls, 2u);
}

TEST(HttpClient, AnswersAreReadUpToTheLimit) {
    TestServer s;
    // Sent in pieces with its length announced, so that its first bytes leave at once: a body
    // built whole first (100 MB below) can take a busy machine longer than the client waits.
    s.srv().Get("/sized/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
        // The provider is asked for the remaining length and writes at most 64 KiB of it per call.
        // Example: /sized/4097 writes one 4097-byte piece.
        res.set_content_provider(std::stoul(req.matches[1]), "text/plain",
                                 [](size_t, size_t length, httplib::DataSink& sink) {
                                     const std::string piece(std::min<size_t>(length, 64 * 1024), 'x');
                                     return sink.write(piece.data(), piece.size());
                                 });
    });
    // No Content-Length: the body comes in chunks and is only stopped by counting.
    s.srv().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
            // Stops the server after 64 MiB in case the client keeps reading.
            if (offset > 64u * 1024u * 1024u) return false;  // the client stopped long before
            std::string piece(64 * 1024, 'y');
            return sink.write(piece.data(), piece.size());
        });
    });
    s.srv().Get("/missing-big", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        // 5000 bytes is over the 4096 limit used below, so even an error body is cut off.
        res.set_content(std::string(5000, 'z'), "text/plain");
    });
    s.start();
    HttpClientOptions o;
    o.max_body_bytes = 4096;
    HttpClient limited(o);
    // The limit text shows the plain byte count here, while the default limit is shown as 4 MiB.
    const std::string too_large = core::body_too_large_text(4096);
    EXPECT_EQ(too_large, "服务器返回的数据超过 4096 字节，已停止读取。");
    EXPECT_EQ(core::body_too_large_text(core::kDefaultMaxBodyBytes), "服务器返回的数据超过 4 MiB，已停止读取。");

    // A body of exactly the limit is accepted; one byte more, or an unannounced body that keeps
    // coming, fails with the limit text.
    auto at_limit = limited.send({"GET", s.url("/sized/4096"), {}, {}});
    ASSERT_TRUE(at_limit.ok()) << at_limit.error();
    EXPECT_EQ(at_limit->body.size(), 4096u);
    for (const char* path : {"/sized/4097", "/endless"}) {
        auto r = limited.send({"GET", s.url(path), {}, {}});
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error(), too_large) << path;
    }
    // A download streams its 2xx body to the sink, unlimited here; an error body is read with the limit.
    size_t streamed = 0;
    auto sink = [&](const char*, size_t n) {
        streamed += n;
        return true;
    };
    // A 2xx download goes to the sink and ignores max_body_bytes: 100000 bytes get through a
    // 4096-byte limit.
    ASSERT_TRUE(limited.download({"GET", s.url("/sized/100000"), {}, {}}, sink).ok());
    EXPECT_EQ(streamed, 100000u);
    // The 404 body is read into the response under the limit, so its 5000 bytes turn the download
    // into the limit error.
    auto missing = limited.download({"GET", s.url("/missing-big"), {}, {}}, sink);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), too_large);

    // The default limit stops a 100 MB answer without holding it.
    auto huge = client().send({"GET", s.url("/sized/104857600"), {}, {}});
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error(), "服务器返回的数据超过 4 MiB，已停止读取。");
}

// Answers a fixed number of connections, each in its own broken way, after reading the request.
class DroppingServer {
public:
    // Takes one connection per entry in order, reads up to the end of the head (or until the peer
    // closes), writes that entry verbatim and closes. After the last entry the thread ends by
    // itself.
    explicit DroppingServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
        fd_ = listen_on_loopback(port_);
        thread_ = std::thread([this] {
            for (const auto& answer : answers_) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::string got;
                char buf[4096];
                while (got.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = ::read(c, buf, sizeof buf);
                    if (n <= 0) break;
                    got.append(buf, static_cast<size_t>(n));
                }
                // An empty entry writes nothing, so the client sees the connection close with no
                // answer at all.
                [[maybe_unused]] auto w = ::write(c, answer.data(), answer.size());
                ::close(c);
            }
        });
    }
    ~DroppingServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    std::vector<std::string> answers_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Both broken answers, the silent close and the short body, must come out as the same
// connection-failure text after sanitizing.
TEST(HttpClient, AConnectionDroppedMidAnswerIsAConnectionFailure) {
    const std::vector<std::string> answers = {
        "",                                                                  // closed without a word
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"success\":",  // cut inside the body
    };
    DroppingServer server(answers);
    for (size_t i = 0; i < answers.size(); ++i) {
        auto r = client().send({"GET", server.url(), {}, {}});
        ASSERT_FALSE(r.ok()) << i;
        EXPECT_EQ(core::sanitize_error_text(r.error()), "无法连接服务器，请检查网络和服务地址。") << r.error();
    }
}

// The jar holds lines in the tab-separated cookie-file layout: domain, subdomain flag, path,
// secure flag, expiry, name, value.
TEST(HttpClient, CookiesAreKeptAcrossHopsAndByOrigin) {
    TestServer a("127.0.0.1"), b("127.0.0.2");
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.get_header_value("Cookie"), "text/plain");
    };
    b.srv().Get("/set", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Set-Cookie", "theirs=1; Path=/");
        res.set_content("b", "text/plain");
    });
    b.start();
    a.srv().Get("/echo", echo);
    a.srv().Get("/set-then-hop", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 302;
        res.set_header("Set-Cookie", "hop=" + req.get_param_value("v") + "; Path=/");
        res.set_header("Location", "/echo");
    });
    a.srv().Get("/to-b", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", b.url("/set"));
    });
    a.start();
    // The last tab comes before the value and the one before it comes before the name. Example: in
    // the seeded line the two last tabs enclose "keep", and the text after the last tab is "1".
    auto value_of = [](const core::CookieJar& jar, const std::string& name) -> std::optional<std::string> {
        for (const auto& line : jar) {
            auto tab = line.rfind('\t');
            auto before = line.rfind('\t', tab - 1);
            if (line.substr(before + 1, tab - before - 1) == name) return line.substr(tab + 1);
        }
        return std::nullopt;
    };

    core::CookieJar jar = {"127.0.0.1\tFALSE\t/\tFALSE\t0\tkeep\t1"};
    HttpRequest req{"GET", a.url("/set-then-hop?v=1"), {}, {}};
    req.cookies = &jar;
    // /set-then-hop sets hop=<v> on its 302 and sends the client to /echo, which answers with the
    // Cookie header it received.
    auto r = client().send(req);
    ASSERT_TRUE(r.ok()) << r.error();
    // The cookie of the redirect answer is sent on the next hop, beside the jar's own.
    EXPECT_THAT(r->body, AllOf(HasSubstr("keep=1"), HasSubstr("hop=1")));
    // The client updates the caller's jar in place through the pointer.
    EXPECT_EQ(value_of(jar, "keep"), "1");
    EXPECT_EQ(value_of(jar, "hop"), "1");

    // Not sending the jar: only what this exchange set goes out; the jar takes the new value.
    req.url = a.url("/set-then-hop?v=2");
    // With send_cookies off, the stored keep=1 stays home, but hop=2, set during this exchange,
    // still goes to /echo; in the jar it replaces hop=1 and adds no line.
    req.send_cookies = false;
    r = client().send(req);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->body, "hop=2");
    EXPECT_EQ(value_of(jar, "keep"), "1");
    EXPECT_EQ(value_of(jar, "hop"), "2");
    EXPECT_EQ(jar.size(), 2u);

    // Another origin's cookie belongs to that origin: it is never sent back to the first.
    HttpRequest away{"GET", a.url("/to-b"), {}, {}};
    away.cookies = &jar;
    away.send_cookies = false;
    ASSERT_TRUE(client().send(away).ok());
    ASSERT_EQ(value_of(jar, "theirs"), "1");
    HttpRequest back{"GET", a.url("/echo"), {}, {}};
    back.cookies = &jar;
    // Back on a's origin with the jar sent: only a's cookies appear, never b's.
    r = client().send(back);
    ASSERT_TRUE(r.ok());
    EXPECT_THAT(r->body, AllOf(HasSubstr("keep=1"), Not(HasSubstr("theirs"))));
}

}  // namespace

namespace {

// Quitting must not wait for a request's whole time-out: the abort ends the one in flight (here,
// a server that takes the connection and never answers) and refuses new ones until lifted.
TEST(HttpClient, AbortEndsRequestsInFlightAndRefusesNewOnes) {
    // Nothing ever accepts on this socket, but the kernel still completes connections into its
    // backlog, so the request connects and then waits for an answer that never comes.
    int port = 0;
    const int silent = listen_on_loopback(port);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    std::atomic<bool> ended{false};
    // Written by the request thread and read only after join.
    core::Result<core::HttpResponse> in_flight = core::fail("not run");
    const auto start = std::chrono::steady_clock::now();
    std::thread request([&] {
        // The 30 s limit means only the abort can end this request within the 5 s checked below.
        in_flight = client(10, 30s).send({"GET", url, {}, {}});
        ended = true;
    });
    // The 300 ms wait must time out, showing that the request is really in flight before the
    // abort.
    EXPECT_FALSE(testsupport::wait_until([&] { return ended.load(); }, 300ms)) << "the silent server answered";
    // The abort takes no client, and a client made after it is refused too. The state therefore
    // lasts beyond any client and must be lifted before the test ends.
    core::abort_all_requests(true);
    EXPECT_TRUE(testsupport::wait_until([&] { return ended.load(); }, 3s));
    request.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(in_flight.ok());
    EXPECT_EQ(in_flight.error(), core::kRequestsAborted);
    auto refused = client(10, 30s).send({"GET", url, {}, {}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), core::kRequestsAborted);

    // Lifting the abort lets new requests through; a fresh server proves it.
    core::abort_all_requests(false);
    TestServer ok;
    ok.srv().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    ok.start();
    auto again = client(10, 5s).send({"GET", ok.url("/"), {}, {}});
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->body, "ok");
    ::close(silent);
}

}  // namespace

TEST(HttpClient, RedirectRulesForDownloads) {
    struct Case {
        RedirectRule rule;
        const char* from;
        const char* to;
        bool allowed;
    };
    const Case cases[] = {
        {RedirectRule::Any, "https://a.test/x", "http://b.test/y", true},
        {RedirectRule::NoDowngrade, "https://a.test/x", "https://b.test/y", true},
        {RedirectRule::NoDowngrade, "https://a.test/x", "http://a.test/y", false},
        {RedirectRule::NoDowngrade, "http://a.test/x", "https://b.test/y", true},
        {RedirectRule::NoDowngrade, "https://a.test/x", "ftp://a.test/y", false},
        // Credential-free downloads: another https host (a vendor's file host) is fine, plain
        // http never after https and never on another host.
        {RedirectRule::HttpsElsewhere, "https://a.test/x", "https://a.test/y", true},
        {RedirectRule::HttpsElsewhere, "https://a.test/x", "https://cdn.vendor.test/y", true},
        {RedirectRule::HttpsElsewhere, "https://a.test/x", "https://b.test:8443/y", true},
        {RedirectRule::HttpsElsewhere, "http://a.test/x", "https://b.test/y", true},
        {RedirectRule::HttpsElsewhere, "http://a.test/x", "http://A.TEST:8080/y", true},
        {RedirectRule::HttpsElsewhere, "https://a.test/x", "http://a.test/y", false},
        {RedirectRule::HttpsElsewhere, "HTTPS://a.test/x", "http://b.test/y", false},
        {RedirectRule::HttpsElsewhere, "http://a.test/x", "http://b.test/y", false},
        {RedirectRule::HttpsElsewhere, "https://a.test/x", "ftp://b.test/y", false},
        {RedirectRule::HttpsElsewhere, "https://a.test/x", "file:///etc/passwd", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_EQ(redirect_allowed(c.rule, c.from, c.to), c.allowed);
    }
}

TEST(HttpClient, DownloadFileStopsAnUnannouncedBodyPastItsLimit) {
    TestServer s;
    // Chunked 16 KiB pieces with no length, so only counting the written bytes can stop the
    // transfer.
    s.srv().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
            const std::string piece(16384, 'x');
            return sink.write(piece.data(), piece.size());
        });
    });
    s.start();
    testsupport::TempDir dir;
    FileDownloadSpec spec;
    spec.folder = dir.path();
    spec.file_name = "image.dmg";
    // 100000 bytes is crossed during the seventh 16384-byte piece, so the failure comes at the
    // TooLarge stage.
    spec.max_bytes = 100000;
    auto outcome = client().download_file(HttpRequest{"GET", s.url("/endless")}, spec);
    auto* failed = std::get_if<DownloadFailure>(&outcome);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->stage, DownloadStage::TooLarge);
    // The download writes to a temporary file in the folder, and a failed download must leave the
    // folder empty.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "the temporary file is removed";
}

TEST(HttpClient, DownloadFileWithoutFreeNameRefusesATakenName) {
    TestServer s;
    s.srv().Get("/f", [](const httplib::Request&, httplib::Response& res) { res.set_content("new", "x/y"); });
    s.start();
    testsupport::TempDir dir;
    testsupport::write_file(dir / "image.dmg", "old");
    FileDownloadSpec spec;
    spec.folder = dir.path();
    spec.file_name = "image.dmg";
    // free_name off: the client may not pick another name when image.dmg is already taken.
    spec.free_name = false;
    auto outcome = client().download_file(HttpRequest{"GET", s.url("/f")}, spec);
    auto* failed = std::get_if<DownloadFailure>(&outcome);
    ASSERT_NE(failed, nullptr);
    // The body downloads, but putting it in place under the taken name fails at the Rename stage
    // and the old file keeps its contents.
    EXPECT_EQ(failed->stage, DownloadStage::Rename);
    EXPECT_EQ(testsupport::read_file(dir / "image.dmg"), "old");
    // Exactly one entry remains, so the temporary file of the failed rename is gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}
