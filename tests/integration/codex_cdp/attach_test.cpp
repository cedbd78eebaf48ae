// The attach against a scripted endpoint: target lists, the five set-up commands, readiness,
// the two mount passes, set-up failures and the attempts that never find a page.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "codex/cdp_attach.hpp"
#include "codex/process_control.hpp"
#include "core/json.hpp"
#include "fake_devtools.hpp"
#include "test_support.hpp"

namespace {

using cdptest::FakeDevTools;
using cdptest::HttpAnswer;
using codex::CdpSession;
using codex::Json;
using namespace std::chrono_literals;

// A page that answers the set-up like Codex would, with knobs for what goes wrong.
struct ScriptedPage {
    // Readiness answers false for this many checks and true after that: with 2, the answers are
    // false, false, true.
    std::atomic<int> not_ready_checks{0};      // readiness answers false this many times
    // With 1, the first mount check reports threadDelete false and the second true, which makes
    // the attach inject a second time.
    std::atomic<int> incomplete_mounts{0};     // mount checks that report threadDelete false
    std::string fail_method;                   // this set-up method answers with an error
    bool script_throws = false;
    bool balance_fails = false;                // the balance push reports its widget missing
    // Counters of evaluate calls by kind, read by the tests after the attach returns.
    std::atomic<int> readiness{0}, mounts{0}, scripts{0}, balances{0};

    // Each answer reuses the request's id. Network.enable is always refused, and the attach in the
    // first test still succeeds, so that refusal does not end an attach.
    void operator()(FakeDevTools::Conn& conn, const Json& m) {
        const std::string method = m.value("method", "");
        Json out = Json::object();
        out["id"] = m["id"];
        if (method == fail_method || method == "Network.enable") {
            out["error"] = {{"code", -32000}, {"message", method + " refused"}};
        } else if (method == "Runtime.evaluate") {
            const std::string e = m["params"].value("expression", "");
            Json value;
            // The counter is incremented before the comparison, so the first not_ready_checks
            // answers are false.
            if (e == codex::kCdpReadinessExpression) value = ++readiness > not_ready_checks;
            else if (e == codex::kCdpMountCheckExpression)
                value = {{"bridge", true}, {"balance", true}, {"threadDelete", ++mounts > incomplete_mounts}};
            else if (e == "SCRIPT") ++scripts;
            else if (e == "BALANCE") ++balances;
            // A thrown script carries exceptionDetails whose exception description is the reason
            // the tests expect, not the generic text.
            if (e == "SCRIPT" && script_throws) {
                out["result"] = {{"result", {{"type", "object"}}},
                                 {"exceptionDetails", {{"text", "Uncaught"}, {"exception", {{"description", "TypeError: boom"}}}}}};
            } else if (e == "BALANCE" && balance_fails) {
                out["result"] = {{"exceptionDetails", {{"text", "余额组件尚未挂载。"}}}};
            } else {
                out["result"] = {{"result", {{"type", "object"}, {"value", value}}}};
            }
        } else {
            // Any other method, including Page.enable and the script registration, succeeds with
            // an empty result.
            out["result"] = Json::object();
        }
        conn.send(out.dump());
    }
};

// Callbacks from the attach append here under the mutex; copy() takes a snapshot under the same
// lock.
struct Recorded {
    std::mutex mutex;
    std::vector<std::string> lines;  // "status:<text>" and "log/<level>:<text>"
    std::vector<std::uint64_t> monitors;
    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> copy() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

// The host points at the test's slots and records status and log lines with their prefixes. The
// timing is cut to 3 attempts with 10 ms pauses so retries finish quickly.
codex::CodexAttachHost make_host(codex::CdpSessionSlot& slot, codex::AppPathSlot& app_path, Recorded& rec) {
    codex::CodexAttachHost host;
    host.cdp_session = &slot;
    host.codex_app_path = &app_path;
    host.send_status = [&rec](const std::string& t) { rec.add("status:" + t); };
    host.write_log = [&rec](const std::string& t, const std::string& level) { rec.add("log/" + level + ":" + t); };
    // The balance push evaluates BALANCE on the session and turns an evaluation error into a
    // failed status.
    host.push_balance = [](const CdpSession& s) -> core::Status {
        auto r = codex::cdp_evaluate(s, "BALANCE");
        if (!r) return core::fail(r.error());
        return {};
    };
    // Recording the generation lets a test check that the monitor was started once, for the
    // session that was published.
    host.start_monitor = [&rec](const CdpSession& s) {
        std::lock_guard lock(rec.mutex);
        rec.monitors.push_back(s.generation);
    };
    host.page_script = "SCRIPT";
    host.timing.attempts = 3;
    host.timing.attempt_pause = 10ms;
    host.timing.readiness_pause = 10ms;
    host.timing.reinject_pause = 10ms;
    return host;
}

// What the endpoint answers on HTTP; it gets the endpoint itself for its WebSocket addresses.
using TargetList = std::function<HttpAnswer(const FakeDevTools&, const std::string& path)>;

// A scripted endpoint whose HTTP answers come from `list` and whose pages are `page`.
std::unique_ptr<FakeDevTools> endpoint(TargetList list, ScriptedPage& page) {
    // The HTTP answers need the endpoint's own WebSocket address, which exists only after the
    // endpoint is built, so the callback reads it through a pointer that is filled in right after
    // construction. The page is passed by reference, so the test's counters see every call and the
    // page must outlive the endpoint.
    auto self = std::make_shared<const FakeDevTools*>(nullptr);
    auto fake = std::make_unique<FakeDevTools>(
        [self, list = std::move(list)](const std::string& path) { return list(**self, path); }, std::ref(page));
    *self = fake.get();
    return fake;
}

// The ordinary answer: one Codex page, served by the endpoint itself.
HttpAnswer one_page(const FakeDevTools& f, const std::string&) {
    // The path is ignored, so the first request, /json/list, already finds the page.
    return HttpAnswer{200, Json::array({FakeDevTools::page_target(f.ws_url())}).dump()};
}

// Evaluate calls are named by their expression, with the readiness and mount checks shortened, so
// a whole set-up sequence can be compared as one list.
std::vector<std::string> methods_of(const std::vector<Json>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) {
        std::string method = m.value("method", "");
        if (method == "Runtime.evaluate") {
            const std::string e = m["params"].value("expression", "");
            if (e == codex::kCdpReadinessExpression) method = "ready?";
            else if (e == codex::kCdpMountCheckExpression) method = "mounted?";
            else method = e;
        }
        out.push_back(method);
    }
    return out;
}

// /json/list gets a 404, so the attach falls back to /json. That list also holds an overlay page
// and a service worker, and neither is connected.
TEST(CdpAttach, FallsBackToJsonListAndMountsOnTheSecondPass) {
    ScriptedPage page;
    page.not_ready_checks = 2;
    page.incomplete_mounts = 1;
    auto fake = endpoint(
        [](const FakeDevTools& f, const std::string& path) {
            if (path != "/json") return HttpAnswer{404, "Unknown"};
            Json list = Json::array();
            list.push_back(FakeDevTools::page_target("ws://127.0.0.1:1/devtools/page/overlay", "Codex",
                                                     "app://-/avatar-overlay.html"));
            list.push_back(FakeDevTools::page_target(f.ws_url("main"), "Codex", "app://-/index.html"));
            list.push_back(Json{{"type", "service_worker"}, {"url", "app://-/sw.js"}, {"webSocketDebuggerUrl", f.ws_url("sw")}});
            return HttpAnswer{200, list.dump()};
        },
        page);
    codex::CdpSessionSlot slot;
    codex::AppPathSlot app_path;
    Recorded rec;
    auto host = make_host(slot, app_path, rec);

    auto port = codex::attach_with_retries(host, static_cast<std::uint16_t>(fake->port()));
    ASSERT_TRUE(port) << port.error();
    EXPECT_EQ(*port, fake->port());
    EXPECT_EQ(fake->http_paths(), (std::vector<std::string>{"/json/list", "/json"}));

    const auto received = fake->received();
    // Five set-up commands, three readiness checks (two false, then true), and two rounds of
    // injection, balance push and mount check, because the first mount check reports threadDelete
    // false.
    EXPECT_EQ(methods_of(received),
              (std::vector<std::string>{"Runtime.enable", "Page.enable", "Network.enable", "Runtime.addBinding",
                                        "Page.addScriptToEvaluateOnNewDocument", "ready?", "ready?", "ready?",
                                        "SCRIPT", "BALANCE", "mounted?", "SCRIPT", "BALANCE", "mounted?"}));
    EXPECT_EQ(received[3]["params"].dump(), R"({"name":"__codexLauncherBridge"})");
    EXPECT_EQ(received[4]["params"].dump(), R"({"source":"SCRIPT"})");

    auto published = slot.current();
    ASSERT_TRUE(published);
    // The monitor starts exactly once, for the published session's generation, and only after the
    // mounts are confirmed.
    EXPECT_EQ(rec.monitors, std::vector<std::uint64_t>{published->generation});
    EXPECT_EQ(rec.copy(), (std::vector<std::string>{"status:Codex 已连接", "log/ok:已验证输入框余额与对话工具均已挂载。"}));
    // The published session is the live one.
    auto title = codex::cdp_evaluate(*published, "BALANCE");
    EXPECT_TRUE(title) << title.error();
    codex::close_cdp_session(slot);
}

// attach_cdp_once makes a single attempt. The injections count shows where each failure stops the
// sequence: set-up and readiness failures come before any script, a thrown script or a failed push
// stops after one, and an incomplete mount retries once.
TEST(CdpAttach, SetUpFailuresBecomeTheAttemptReason) {
    struct Case {
        const char* name;
        std::function<void(ScriptedPage&)> arrange;
        std::string reason;
        int injections;  // a failed injection or push is not retried; an incomplete mount is, once
    };
    const Case cases[] = {
        {"binding refused", [](ScriptedPage& p) { p.fail_method = "Runtime.addBinding"; }, "Runtime.addBinding refused", 0},
        {"runtime refused", [](ScriptedPage& p) { p.fail_method = "Runtime.enable"; }, "Runtime.enable refused", 0},
        {"never ready", [](ScriptedPage& p) { p.not_ready_checks = 1000; }, "Codex 页面尚未就绪。", 0},
        {"script throws", [](ScriptedPage& p) { p.script_throws = true; }, "TypeError: boom", 1},
        {"balance push fails", [](ScriptedPage& p) { p.balance_fails = true; }, "余额组件尚未挂载。", 1},
        {"mount incomplete twice", [](ScriptedPage& p) { p.incomplete_mounts = 2; },
         R"(页面增强挂载不完整：{"bridge":true,"balance":true,"threadDelete":false})", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPage page;
        c.arrange(page);
        auto fake = endpoint(one_page, page);
        codex::CdpSessionSlot slot;
        codex::AppPathSlot app_path;
        Recorded rec;
        auto host = make_host(slot, app_path, rec);
        // With readiness_checks set to 4, a page that is never ready is asked exactly four times
        // before the attempt fails.
        host.timing.readiness_checks = 4;

        auto session = codex::attach_cdp_once(host, static_cast<std::uint16_t>(fake->port()));
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error(), c.reason);
        // No failed attempt publishes a session or starts a monitor.
        EXPECT_FALSE(slot.current());
        EXPECT_TRUE(rec.monitors.empty());
        EXPECT_EQ(page.scripts.load(), c.injections);
        if (std::string(c.name) == "never ready") {
            EXPECT_EQ(page.readiness.load(), 4);
        }
    }
}

// With 3 attempts, each trying /json/list and then /json, six HTTP requests are made. The error
// keeps only the last reason, behind a fixed prefix.
TEST(CdpAttach, GivesUpAfterItsAttemptsWithTheLastReason) {
    struct Case {
        const char* name;
        std::vector<std::string> expected_paths;
        std::string reason_prefix;  // the error after "Codex 已打开，但页面增强功能连接失败："
        TargetList answer;
    };
    const Case cases[] = {
        {"only a blank page",
         {"/json/list", "/json", "/json/list", "/json", "/json/list", "/json"},
         "未找到 Codex 页面",
         [](const FakeDevTools& f, const std::string&) {
             // An about:blank page with no title does not count as a page.
             return HttpAnswer{200, Json::array({FakeDevTools::page_target(f.ws_url(), "", "about:blank")}).dump()};
         }},
        {"endpoint errors",
         {"/json/list", "/json", "/json/list", "/json", "/json/list", "/json"},
         "调试端口 HTTP 500",
         [](const FakeDevTools&, const std::string&) { return HttpAnswer{500, "oops"}; }},
        {"a list nested past the readers' limit",
         {"/json/list", "/json", "/json/list", "/json", "/json/list", "/json"},
         "调试端口返回的目标列表不是 JSON 数组。",
         [](const FakeDevTools&, const std::string&) {
             // One level past the JSON reader's depth limit, the body is not accepted as an array.
             return HttpAnswer{200, testsupport::nested_arrays(core::kJsonMaxDepth + 1)};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPage page;
        auto fake = endpoint(c.answer, page);
        codex::CdpSessionSlot slot;
        codex::AppPathSlot app_path;
        Recorded rec;
        auto host = make_host(slot, app_path, rec);
        auto r = codex::attach_with_retries(host, static_cast<std::uint16_t>(fake->port()));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::string("Codex 已打开，但页面增强功能连接失败：") + c.reason_prefix);
        EXPECT_EQ(fake->http_paths(), c.expected_paths);
        // The status is sent once, after the last attempt, and no WebSocket message is ever sent.
        EXPECT_EQ(rec.copy(), std::vector<std::string>{"status:Codex 已打开（增强功能未连接）"});
        EXPECT_TRUE(fake->received().empty());
    }

    // Nothing listens: the reason is the HTTP client's own connection error.
    codex::CdpSessionSlot slot;
    codex::AppPathSlot app_path;
    Recorded rec;
    auto host = make_host(slot, app_path, rec);
    // free_port gives a port with no listener. Two attempts are enough to show that the connection
    // error, not the page-not-found reason, reaches the caller.
    host.timing.attempts = 2;
    auto r = codex::attach_with_retries(host, static_cast<std::uint16_t>(testsupport::free_port()));
    ASSERT_FALSE(r);
    const std::string prefix = "Codex 已打开，但页面增强功能连接失败：";
    ASSERT_TRUE(r.error().starts_with(prefix)) << r.error();
    EXPECT_GT(r.error().size(), prefix.size());
    EXPECT_EQ(r.error().find("未找到 Codex 页面"), std::string::npos) << r.error();
}

// Whatever answers on the debug port cannot send the session elsewhere: a page address that is
// not a loopback address on that port is refused before anything connects to it.
TEST(CdpAttach, APageAddressOffTheDebugPortIsNeverConnected) {
    // A second endpoint listens on another port, so a connection sent there would show up in its
    // received list.
    ScriptedPage elsewhere_page;
    auto elsewhere = endpoint(one_page, elsewhere_page);  // a listening endpoint on another port
    const std::string port = std::to_string(elsewhere->port());
    // The three addresses cover a loopback address on another port, a different host on the right
    // port, and a host name on the right port.
    const std::vector<std::string> addresses = {
        elsewhere->ws_url(),                                  // loopback, but another port
        "ws://203.0.113.7:" + port + "/devtools/page/page1",  // another host
        "ws://localhost:" + port + "/devtools/page/page1",    // a name, not an address
    };
    for (const auto& address : addresses) {
        SCOPED_TRACE(address);
        ScriptedPage page;
        auto fake = endpoint(
            [address](const FakeDevTools&, const std::string&) {
                return HttpAnswer{200, Json::array({FakeDevTools::page_target(address)}).dump()};
            },
            page);
        codex::CdpSessionSlot slot;
        codex::AppPathSlot app_path;
        Recorded rec;
        auto host = make_host(slot, app_path, rec);
        auto session = codex::attach_cdp_once(host, static_cast<std::uint16_t>(fake->port()));
        ASSERT_FALSE(session);
        // Each address is refused with the not-local error, before either endpoint receives any
        // WebSocket message.
        EXPECT_EQ(session.error(), codex::kCdpSocketNotLocal);
        EXPECT_TRUE(elsewhere->received().empty());
        EXPECT_TRUE(fake->received().empty());
        EXPECT_FALSE(slot.current());
    }
}

// Attaching again closes the session already in the slot. A call on the first session then fails
// with the closed error, and the new session carries a larger generation.
TEST(CdpAttach, AnotherAttachClosesThePublishedSessionFirst) {
    ScriptedPage page;
    auto fake = endpoint(one_page, page);
    codex::CdpSessionSlot slot;
    codex::AppPathSlot app_path;
    Recorded rec;
    auto host = make_host(slot, app_path, rec);
    ASSERT_TRUE(codex::attach_with_retries(host, static_cast<std::uint16_t>(fake->port())));
    const CdpSession first = *slot.current();
    ASSERT_TRUE(codex::attach_with_retries(host, static_cast<std::uint16_t>(fake->port())));
    const CdpSession second = *slot.current();
    EXPECT_GT(second.generation, first.generation);
    auto old = codex::cdp_call(first, "Runtime.enable", Json::object());
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error(), "CDP 连接已关闭。");
    EXPECT_TRUE(codex::cdp_call(second, "Runtime.enable", Json::object()));
    codex::close_cdp_session(slot);
}

}  // namespace
