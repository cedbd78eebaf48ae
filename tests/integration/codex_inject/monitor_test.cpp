// The page monitor against a scripted page session: when it pushes, checks and injects, and
// when it stops.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/store.hpp"
#include "codex/app_handle.hpp"
#include "codex/app_state.hpp"
#include "codex/cdp_attach.hpp"
#include "codex/page_monitor.hpp"
#include "core/json.hpp"
#include "harness.hpp"

namespace {

using core::Json;
using namespace std::chrono_literals;

constexpr const char* kScript = "/* the page scripts */";

// A page whose balance widget and tools are there or not, and whose injection works or not.
// It records what the monitor asked: "push", "inject", "verify".
struct FakeCodexPage {
    std::atomic<bool> mounted{true};
    std::atomic<bool> thread_tool{true};
    std::atomic<bool> inject_works{true};
    // Decides a push by its number (from 1); by default whether the widget is mounted.
    std::function<bool(int)> push_result;

    std::mutex mutex;
    std::vector<std::string> events;
    int pushes = 0;

    core::Result<Json> answer(const std::string& method, const Json& params) {
        std::string expr = params.value("expression", "");
        std::lock_guard lock(mutex);
        if (method != "Runtime.evaluate") return Json::object();
        if (expr.rfind("(function(s){try{window.__codexLauncherBalanceState=s;", 0) == 0) {
            events.push_back("push");
            ++pushes;
            bool ok = push_result ? push_result(pushes) : mounted.load();
            return Json{{"result", {{"type", "boolean"}, {"value", ok}}}};
        }
        if (expr == kScript) {
            events.push_back("inject");
            if (!inject_works) return Json{{"exceptionDetails", {{"text", "Uncaught"}}}};
            mounted = true;
            thread_tool = true;
            return Json{{"result", {{"type", "undefined"}}}};
        }
        if (expr == codex::kCdpMountCheckExpression) {
            events.push_back("verify");
            bool m = mounted;
            return Json{{"result", {{"value", {{"bridge", m}, {"balance", m}, {"threadDelete", m && thread_tool}}}}}};
        }
        return Json{{"result", {{"value", nullptr}}}};
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return events;
    }
};

struct MonitorRig {
    FakeCodexPage page;
    injecttest::ScriptedSession session{[this](const std::string& m, const Json& p) { return page.answer(m, p); }};
    std::shared_ptr<codex::AppState> state = std::make_shared<codex::AppState>();
    std::promise<codex::MonitorEnd> ended;
    std::future<codex::MonitorEnd> end = ended.get_future();

    MonitorRig() {
        state->account = std::make_shared<account::AccountStore>();
        state->cdp_session.publish(session.session());
    }
    void start(std::chrono::milliseconds period = 20ms) {
        codex::PageMonitor m;
        m.state = state;
        m.session = session.session();
        m.page_script = kScript;
        m.timing.period = period;
        m.on_end = [this](codex::MonitorEnd why) { ended.set_value(why); };
        codex::monitor_page_session(std::move(m));
    }
    bool ended_within(std::chrono::milliseconds limit) { return end.wait_for(limit) == std::future_status::ready; }
};

TEST(PageMonitor, PushesEveryCycleAndChecksTheMountEverySecond) {
    MonitorRig rig;
    rig.page.thread_tool = false;  // only the delete tool is gone: the balance push still works
    rig.start();
    ASSERT_TRUE(testsupport::wait_until([&] { return rig.page.seen().size() >= 7; }, 5s));
    rig.state->cdp_session.take();
    ASSERT_TRUE(rig.ended_within(2s));
    auto seen = rig.page.seen();
    seen.resize(7);
    EXPECT_EQ(seen, (std::vector<std::string>{"push",                              // cycle 1
                                              "push", "verify", "inject", "push",  // cycle 2: repaired
                                              "push",                              // cycle 3
                                              "push"}));                           // cycle 4 begins
}

TEST(PageMonitor, ReinjectsWhenThePageLostTheScripts) {
    MonitorRig rig;
    rig.start();
    ASSERT_TRUE(testsupport::wait_until([&] { return rig.page.seen().size() >= 2; }, 5s));
    rig.page.mounted = false;  // Codex replaced its document
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            auto s = rig.page.seen();
            return std::count(s.begin(), s.end(), "inject") >= 1 && rig.page.mounted;
        },
        5s));
    // Repairing cycles count as successes: more than eight of them never end the monitor.
    for (int i = 0; i < 9; ++i) {
        rig.page.mounted = false;
        ASSERT_TRUE(testsupport::wait_until([&] { return rig.page.mounted.load(); }, 5s));
    }
    EXPECT_FALSE(rig.ended_within(100ms));
    rig.state->cdp_session.take();
    ASSERT_TRUE(rig.ended_within(2s));
    EXPECT_EQ(rig.end.get(), codex::MonitorEnd::SessionChanged);
}

TEST(PageMonitor, EndsAfterEightConsecutiveFailedCycles) {
    struct Case {
        const char* name;
        std::function<bool(int)> push_result;
        int pushes_at_end;
    };
    const Case cases[] = {
        {"page gone for good", [](int) { return false; }, 8},
        // One good cycle in between starts the count again.
        {"one success after seven failures", [](int n) { return n == 8; }, 16},
    };
    for (const auto& c : cases) {
        MonitorRig rig;
        rig.page.inject_works = false;  // so every cycle pushes exactly once
        rig.page.push_result = c.push_result;
        rig.start();
        ASSERT_TRUE(rig.ended_within(10s)) << c.name;
        EXPECT_EQ(rig.end.get(), codex::MonitorEnd::TooManyFailures) << c.name;
        testsupport::sleep_ms(100ms);
        std::lock_guard lock(rig.page.mutex);
        EXPECT_EQ(rig.page.pushes, c.pushes_at_end) << c.name;
        // The session itself stays published.
        EXPECT_TRUE(rig.state->cdp_session.current().has_value());
    }
}

TEST(PageMonitor, StopsWhenTheSessionChangesWithoutTouchingTheNewOne) {
    MonitorRig rig;
    FakeCodexPage newer_page;
    injecttest::ScriptedSession newer([&](const std::string& m, const Json& p) { return newer_page.answer(m, p); });
    rig.start();
    ASSERT_TRUE(testsupport::wait_until([&] { return rig.page.seen().size() >= 2; }, 5s));
    rig.state->cdp_session.publish(newer.session());
    ASSERT_TRUE(rig.ended_within(2s));
    EXPECT_EQ(rig.end.get(), codex::MonitorEnd::SessionChanged);
    std::size_t seen = rig.page.seen().size();
    testsupport::sleep_ms(100ms);
    EXPECT_EQ(rig.page.seen().size(), seen);
    EXPECT_TRUE(newer.calls().empty());
}

}  // namespace

namespace {

// The balance the host pushes: the last published message, or before any was published the one
// built from the stored account; push_codex_balance also tells the Codex page.
TEST(BalancePush, PublishedMessageElseTheStoredAccount) {
    if (!account::account_updates().current().value.is_null())
        GTEST_SKIP() << "a balance message was published earlier in this process";
    account::AccountState stored;
    stored.logged_in = true;
    stored.username = "alice";
    stored.balance_text = "$3";
    auto state = std::make_shared<codex::AppState>();
    state->account = std::make_shared<account::AccountStore>(stored);
    injecttest::ScriptedSession page([](const std::string&, const Json&) {
        return core::Result<Json>(Json{{"result", {{"value", true}}}});
    });
    std::vector<Json> emitted;
    codex::AppHandle app;
    app.emit = [&](const Json& message) {
        emitted.push_back(message);
        return core::Status{};
    };
    auto pushed_message = [&] {
        std::string expr = page.calls().back().params["expression"].get<std::string>();
        return Json::parse(expr.substr(277, expr.size() - 278));
    };

    // Nothing published and no session: only the Codex page hears of it.
    codex::push_codex_balance(app, *state);
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0], account::balance_payload(stored));
    EXPECT_TRUE(page.calls().empty());

    state->cdp_session.publish(page.session());
    codex::push_codex_balance(app, *state);
    ASSERT_EQ(page.calls().size(), 1u);
    EXPECT_EQ(pushed_message(), account::balance_payload(stored));

    account::AccountState other = stored;
    other.balance_text = "$8";
    account::publish_account_update(account::balance_payload(other));
    ASSERT_TRUE(codex::push_balance_to_page(page.session(), *state->account));
    EXPECT_EQ(pushed_message()["balanceText"], "$8");
}

}  // namespace
