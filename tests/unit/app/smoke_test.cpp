// The self-test's actions of handle_action, its result-file waits and its summaries, on a shell
// over a fake host in test mode.
#include "app/smoke_test.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/handle_action.hpp"
#include "app/run_events.hpp"
#include "app/shell.hpp"
#include "core/runtime.hpp"
#include "fake_host.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// This caller URL names codex as its profile, which makes codex the visible page for every act()
// call; reports from zcode or claude therefore come from hidden pages.
constexpr const char* kShellPageUrl = "morvel://app/index.html?profile=codex";

class SmokeActions : public ::testing::Test {
protected:
    void SetUp() override {
        host.set_windows({"main"});
        hooks.root = root.path();
        // The hooks count runner starts and record exit statuses instead of starting or exiting,
        // so tests can check both.
        hooks.start_runner = [this] { ++runner_starts; };
        hooks.exit = [this](int status) { exits.push_back(status); };
        // Shell test actions go to smoke_action with these hooks. The three module dispatchers
        // below only count what reaches them, so routed staying at 0 shows the shell took an
        // action itself.
        shell.set_test_action_handler([this](const std::string& action, const Json& payload) {
            return app::smoke_action(shell, hooks, action, payload);
        });
        for (const char* module : {"codex", "zcode", "claude"}) {
            app::ModuleDispatcher d;
            d.module = module;
            d.dispatch = [this](const app::ActionCall&) {
                ++routed;
                return core::Status{};
            };
            shell.register_module(std::move(d));
        }
    }
    // Stops the runtime's threads before the shell and host members are destroyed.
    void TearDown() override { core::stop_runtime(); }

    // Waits until every message queued for the window so far has reached it, so that nothing is
    // still on its way when the shell goes.
    void drain() {
        // Reply id 424242 is used by no test as a marker. Seeing its reply arrive is taken to mean
        // that everything queued before it has also arrived.
        shell.bus().reply(424242, {});
        ASSERT_TRUE(testsupport::wait_until(
            [&] {
                for (auto& e : host.events())
                    if (e.kind == "reply" && e.reply == 424242) return true;
                return false;
            },
            5s));
    }
    // Every call comes from the main window, with the codex page as the caller.
    core::Status act(Json payload) { return app::handle_action(shell, app::Caller{"main", kShellPageUrl}, payload); }
    static Json report(const std::string& action, const std::string& source) {
        Json p;
        p["action"] = action;
        p["sourceProfile"] = source;
        return p;
    }
    // The layout and errors are fixed, so the layout file written for a report can be compared
    // with payload.dump().
    static Json ready(const std::string& source, Json ok) {
        Json p = report("smoke-ready", source);
        p["ok"] = std::move(ok);
        p["routePicker"] = true;
        p["layout"] = Json::array({{{"selector", "body"}, {"missing", true}}});
        p["errors"] = Json::array();
        return p;
    }
    std::string file(const std::string& name) {
        std::error_code ec;
        return std::filesystem::exists(root / name, ec) ? testsupport::read_file(root / name) : std::string("<none>");
    }

    testsupport::TempDir root;
    testsupport::ScopedEnv test_mode{"MORVEL_TEST_APPDATA", root.path().string()};
    apptest::FakeHost host;
    app::Shell shell{host, "codex"};
    app::SmokeHooks hooks;
    std::atomic<int> runner_starts{0};
    std::atomic<int> routed{0};
    std::vector<int> exits;
};

TEST_F(SmokeActions, AFailedPageReportWritesItsLayoutAndEndsTheRunWithStatusOne) {
    // Anything but the JSON value true fails, including texts and numbers that look true.
    for (Json ok : {Json(false), Json("true"), Json(1), Json()}) {
        SCOPED_TRACE(ok.dump());
        exits.clear();
        Json payload = ready("zcode", ok);
        auto status = act(payload);
        ASSERT_FALSE(status);
        // The error names the reporting module, and each failure calls the exit hook once with
        // status 1.
        EXPECT_EQ(status.error(), "zcode UI failed");
        EXPECT_EQ(exits, std::vector<int>{1});
        // The layout file is named after the source module and holds the whole payload as sent.
        EXPECT_EQ(file("zcode-layout.json"), payload.dump());
    }
    // A failed report is not added to smoke_ready and does not start the runner.
    EXPECT_TRUE(shell.state().smoke_ready.empty());
    EXPECT_EQ(runner_starts.load(), 0);
}

TEST_F(SmokeActions, TheRunnerStartsOnceOnTheThirdDistinctModule) {
    // Reports arrive from hidden pages too (only codex is visible here).
    ASSERT_TRUE(act(ready("zcode", true)));
    // A repeated report from the same module is counted once: smoke_ready keeps distinct modules
    // in arrival order.
    ASSERT_TRUE(act(ready("zcode", true)));
    ASSERT_TRUE(act(ready("claude", true)));
    EXPECT_EQ(runner_starts.load(), 0);
    EXPECT_EQ(shell.state().smoke_ready, (std::vector<std::string>{"zcode", "claude"}));
    // Codex is the third distinct module, so its report starts the runner.
    ASSERT_TRUE(act(ready("codex", true)));
    EXPECT_EQ(runner_starts.load(), 1);
    // Reports from modules already seen do not start the runner again, but they still write their
    // layout file, as the claude check below shows.
    ASSERT_TRUE(act(ready("codex", true)));
    ASSERT_TRUE(act(ready("claude", true)));
    EXPECT_EQ(runner_starts.load(), 1);
    EXPECT_TRUE(shell.state().smoke_started.load());
    EXPECT_EQ(file("claude-layout.json"), ready("claude", true).dump());
    EXPECT_TRUE(exits.empty());
    EXPECT_EQ(routed.load(), 0);
}

TEST_F(SmokeActions, ConcurrentReportsStartTheRunnerExactlyOnce) {
    // Twelve threads send four reports per module against the same state. One runner start and
    // three entries show that the count-and-start step behaves as one step for concurrent callers.
    std::vector<std::thread> pages;
    for (int round = 0; round < 4; ++round)
        for (const char* module : {"codex", "zcode", "claude"})
            pages.emplace_back([this, module] { (void)act(ready(module, true)); });
    for (auto& page : pages) page.join();
    EXPECT_EQ(runner_starts.load(), 1);
    EXPECT_EQ(shell.state().smoke_ready.size(), 3u);
}

TEST_F(SmokeActions, AccountChecksNameTheirFileByANonNegativeInteger) {
    Json payload = report("smoke-account-state", "codex");
    payload["check"] = 7;
    payload["ok"] = true;
    ASSERT_TRUE(act(payload));
    // The file name comes from the check number, here account-check-7.json, and the file holds the
    // full payload.
    EXPECT_EQ(file("account-check-7.json"), payload.dump());

    Json missing = report("smoke-account-state", "codex");
    missing["ok"] = true;
    auto refused = act(missing);
    ASSERT_FALSE(refused);
    // A report with no check member gets its own error instead of kInvalidCheck.
    EXPECT_EQ(refused.error(), "Missing account check");

    // Only a plain number may become part of a file name.
    for (Json check : {Json(-1), Json(1.5), Json("7"), Json("../../escape"), Json(), Json(true), Json::array({7})}) {
        SCOPED_TRACE(check.dump());
        Json bad = report("smoke-account-state", "codex");
        bad["check"] = check;
        auto status = act(bad);
        ASSERT_FALSE(status);
        // Negative, fractional, string, path-like, null, boolean and array values all give
        // kInvalidCheck, so a text like "../../escape" never reaches a file name.
        EXPECT_EQ(status.error(), app::kInvalidCheck);
    }
    std::size_t files = 0;
    // Counting regular files in the root shows that only the check-7 file exists, so no rejected
    // report wrote anything.
    for (auto& entry : std::filesystem::directory_iterator(root.path())) files += entry.is_regular_file();
    EXPECT_EQ(files, 1u);
    EXPECT_EQ(routed.load(), 0);
}

TEST_F(SmokeActions, StateReportsAreWrittenAsReceivedAndHiddenPagesAreIgnored) {
    Json composer = report("smoke-composer-state", "codex");
    composer["passed"] = false;
    composer["checks"] = 3;
    composer["error"] = "Error: balance precision";
    ASSERT_TRUE(act(composer));
    // Each state report has its own fixed file name and is written exactly as received.
    EXPECT_EQ(file("composer-balance-result.json"), composer.dump());
    Json cache = report("smoke-cache-state", "codex");
    cache["passed"] = true;
    ASSERT_TRUE(act(cache));
    EXPECT_EQ(file("cached-switch-result.json"), cache.dump());

    // Only "smoke-ready" is taken from a page that is not the visible one.
    Json hidden = report("smoke-account-state", "claude");
    hidden["check"] = 9;
    // A hidden page's account report still returns success but writes no file.
    ASSERT_TRUE(act(hidden));
    EXPECT_EQ(file("account-check-9.json"), "<none>");

    // A file that cannot be written rejects the page's call with the error.
    hooks.root = root.path() / "missing-folder";
    auto failed = act(cache);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().empty());
}

TEST_F(SmokeActions, OutsideTestModeTheyAreNoShellActions) {
    testsupport::ScopedEnv normal("MORVEL_TEST_APPDATA", std::nullopt);
    Json payload = report("smoke-account-state", "codex");
    payload["check"] = 1;
    (void)act(payload);
    (void)act(ready("codex", false));
    // Outside test mode both smoke actions reach the module dispatcher, and neither a file nor an
    // exit results.
    EXPECT_EQ(routed.load(), 2);  // routed to the module like any page action
    EXPECT_EQ(file("account-check-1.json"), "<none>");
    EXPECT_TRUE(exits.empty());
    // Waits for queued messages so that none is still being sent when the shell is destroyed.
    drain();
}

TEST(SmokeWaits, AValueWaitReadsTheFileOnceItHoldsJson) {
    testsupport::TempDir dir;
    const auto file = dir / "result.json";
    // Not written yet, then half written: both count as not yet there.
    std::thread writer([&] {
        std::this_thread::sleep_for(60ms);
        // Half-written JSON does not parse and is treated like a missing file, so the wait keeps
        // polling.
        testsupport::write_file(file, R"({"passed":tr)");
        std::this_thread::sleep_for(60ms);
        testsupport::write_file(file, R"({"passed":true,"checks":21})");
    });
    // The two numbers are the attempt count and the pause between attempts. Here 100 × 10 ms
    // allows about a second, well past the writer's roughly 120 ms.
    app::ValueWait wait = app::wait_for_value(file, "passed", 100, 10ms);
    writer.join();
    EXPECT_EQ(wait.outcome, app::WaitOutcome::Passed);
    EXPECT_EQ(wait.record.dump(), R"({"passed":true,"checks":21})");

    struct Case {
        std::string text;
        app::WaitOutcome outcome;
    };
    // Parsed JSON whose "passed" is not the boolean true ends the wait at once as Failed and
    // returns the parsed record. That covers false, the string "true", a missing key and an array;
    // only unparsable text keeps polling until TimedOut.
    for (const Case& c : {Case{R"({"passed":false,"error":"x"})", app::WaitOutcome::Failed},
                          Case{R"({"passed":"true"})", app::WaitOutcome::Failed},
                          Case{R"({"checks":3})", app::WaitOutcome::Failed},
                          Case{R"([true])", app::WaitOutcome::Failed},
                          Case{"not json", app::WaitOutcome::TimedOut}}) {
        SCOPED_TRACE(c.text);
        testsupport::write_file(file, c.text);
        auto started = std::chrono::steady_clock::now();
        app::ValueWait got = app::wait_for_value(file, "passed", 5, 20ms);
        EXPECT_EQ(got.outcome, c.outcome);
        if (c.outcome == app::WaitOutcome::Failed) {
            EXPECT_EQ(got.record.dump(), Json::parse(c.text).dump());
        }
        if (c.outcome == app::WaitOutcome::TimedOut) {
            // Five attempts 20 ms apart give the 100 ms floor a timed-out wait must reach.
            EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
        }
    }
    // A file that never appears times out after its three attempts.
    EXPECT_EQ(app::wait_for_value(dir / "never.json", "passed", 3, 1ms).outcome, app::WaitOutcome::TimedOut);

    // A presence wait only looks for a regular file.
    EXPECT_TRUE(app::result_file_present(file));
    EXPECT_FALSE(app::result_file_present(dir / "never.json"));
    std::filesystem::create_directory(dir / "folder.json");
    // A directory with a result file's name does not count as present.
    EXPECT_FALSE(app::result_file_present(dir / "folder.json"));
    ASSERT_TRUE(app::remove_result_file(file));
    EXPECT_FALSE(app::result_file_present(file));
    // Removing a file that is already gone still reports success.
    EXPECT_TRUE(app::remove_result_file(file));  // already gone is fine
}

TEST(SmokeSummaries, CompactWithTheMembersInOrder) {
    Json width = {{"ok", true}, {"width", 460}, {"checks", 6}, {"results", Json::array()}};
    // ordered_json keeps insertion order, so the dump fixes member order; the records are embedded
    // unchanged under results.
    EXPECT_EQ(app::username_summary({width, width}).dump(),
              R"({"passed":true,"checks":18,"nativeSizes":3,"results":[)" + width.dump() + "," + width.dump() + "]}");
    // The argument becomes uiChecks; every other member is fixed.
    EXPECT_EQ(app::shared_account_summary(18).dump(),
              R"({"uiChecks":18,"loginOrigins":3,"authenticatedRefresh":9,"topup":9,"persisted":true,"passed":true})");
    EXPECT_EQ(app::topup_navigation_summary().dump(),
              R"({"passed":true,"cases":{"hidden":true,"minimized":true,"moduleSwitch":true,"signedOutLogin":true,"singleWindow":true}})");
    // The two process ids are placed as beforePid and afterPid in argument order.
    EXPECT_EQ(app::web_content_recovery_summary(4101, 4230).dump(),
              R"({"passed":true,"beforePid":4101,"afterPid":4230,"sameWindow":true,"accountRestored":true})");
    EXPECT_EQ(app::balance_sync_summary().dump(),
              R"({"passed":true,"checks":3,"zcodeDebit":true,"claudeDebit":true,"signedOut":true})");
    EXPECT_EQ(app::smoke_result_summary().dump(),
              R"({"version":"1.0.2","arm64":true,"threeModuleUi":true,"nativeIpc":true,"softwareSwitch":true,)"
              R"("minimizedRestore":true,"secondInstance":true,"singleWindow":true,"routePicker":true,)"
              R"("sharedAccount":true,"composerBalance":true,"balanceTopup":true,"nativeMaterial":true,)"
              R"("usernameFit":true,"cachedSwitch":true})");
}

// The test server's password is a setting whose default is the password the accounts were made
// with, so a run that does not set it still signs in.
TEST(SmokePassword, UnsetOrEmptyMeansTheTestAccountsOwnPassword) {
    // Unset and empty both give the default password; any other value is used verbatim, spaces
    // included.
    for (const auto& [value, expected] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {std::nullopt, "quibzox"}, {"", "quibzox"}, {"another-Pass 9", "another-Pass 9"}}) {
        SCOPED_TRACE(value.value_or("<unset>"));
        // A nullopt value unsets the variable for this pass, and each override is undone at the
        // end of its pass.
        testsupport::ScopedEnv password(app::kTestAccountPasswordVariable, value);
        EXPECT_EQ(app::test_account_password(), expected);
    }
}

TEST(SmokeExit, AFailedRunEndsTheProgramWithStatusOneAfterTheCleanUp) {
    apptest::FakeHost host;
    app::Shell shell{host, "codex"};
    // Status 1 travels through the clean-up to the host's quit event, where it is recorded as the
    // text "1".
    app::request_exit(shell, 1);  // the first request runs the clean-up, whose request then passes
    ASSERT_TRUE(testsupport::wait_until([&] { return host.count("quit") == 1; }, 5s));
    for (auto& e : host.events())
        if (e.kind == "quit") EXPECT_EQ(e.text, "1");
    // Stops the runtime before the local shell and host are destroyed at the end of scope.
    core::stop_runtime();
}

}  // namespace
