/*
 * Tests app::handle_action and app::invoke_handler against a Shell that has three recording module
 * dispatchers and a FakeHost. Each action goes through act, which calls handle_action and then
 * flush. flush posts a marker reply on the shell's bus, waits for it, and moves every host call
 * seen before it into kept. delivered and scripts then split kept into decoded host messages and
 * other evaluated scripts. The installed balance source numbers its messages, and TearDown stops
 * the runtime before the fixture's members are destroyed.
 */
#include "app/handle_action.hpp"
#include "app/run_events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "app/balance.hpp"
#include "app/setup.hpp"
#include "app/shell.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "fake_host.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using apptest::decode_delivery;
using apptest::FakeHost;

namespace {

// The shell's own page URL for the codex profile; act uses it as the default caller URL, so a test
// changes it only to check origin handling.
constexpr const char* kOwnUrl = "morvel://app/index.html?profile=codex";

// Shared through a shared_ptr by all three dispatchers. An action name found in results makes the
// dispatcher return that status; any other action succeeds.
struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> calls;  // module, payload
    std::map<std::string, core::Status> results;      // by action
    std::size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

class HandleActionTest : public ::testing::Test {
protected:
    // SetUp installs a process-wide balance source that captures the fixture's counter, so it is
    // cleared once after the whole suite rather than being left behind for other suites.
    static void TearDownTestSuite() {
        app::set_balance_source({});
    }

    // The shells and hosts are members, so they outlive every task that refers to them: the
    // runtime is stopped before the fixture goes.
    void TearDown() override { core::stop_runtime(); }

    // Each dispatcher records its call under the mutex, emits a log message carrying the action
    // name, and then returns the configured result. The log message is how the tests see where a
    // dispatcher's output lands in the delivery order.
    void SetUp() override {
        host = std::make_shared<FakeHost>();
        shell = std::make_shared<app::Shell>(*host, "codex");
        recorder = std::make_shared<Recorder>();
        balance_counter = std::make_shared<std::atomic<int>>(0);
        // Each call to the source returns the next seq (1, 2, 3, ...), so balance messages from
        // different actions never compare equal, while copies of one message do.
        app::set_balance_source([counter = balance_counter]() -> std::optional<Json> {
            Json m;
            m["type"] = "balance";
            m["seq"] = ++*counter;
            return m;
        });
        for (const char* module : {"codex", "zcode", "claude"}) {
            app::ModuleDispatcher d;
            d.module = module;
            d.dispatch = [rec = recorder, module](const app::ActionCall& call) -> core::Status {
                std::string action = call.payload.value("action", "");
                {
                    std::lock_guard lock(rec->mutex);
                    rec->calls.emplace_back(module, call.payload);
                }
                Json m;
                m["type"] = "log";
                m["action"] = action;
                (void)call.emit(m);
                std::lock_guard lock(rec->mutex);
                auto it = rec->results.find(action);
                return it == rec->results.end() ? core::Status{} : it->second;
            };
            shell->register_module(std::move(d));
        }
    }

    // Waits until everything queued so far has been handed to the host.
    void flush() {
        // Marker ids start at one million and are shared by all tests, so they cannot collide with
        // the small ids that tests pass explicitly (7, 8, 41, 42).
        static std::atomic<app::ReplyId> next{1'000'000};
        app::ReplyId id = ++next;
        shell->bus().reply(id, {});
        ASSERT_TRUE(testsupport::wait_until(
            [&] {
                for (auto& e : host->events())
                    if (e.kind == "reply" && e.reply == id) return true;
                return false;
            },
            5s));
        auto events = host->events();
        // The host is cleared and the marker reply is filtered out, so the next flush collects
        // only new events and tests never see the marker.
        host->clear();
        for (auto& e : events)
            if (!(e.kind == "reply" && e.reply == id)) kept.push_back(e);
    }

    // flush runs even when handle_action rejects the call, so a rejection test can check that
    // nothing reached the host.
    core::Status act(const Json& payload, const std::string& label = "main", const std::string& url = kOwnUrl) {
        auto status = app::handle_action(*shell, app::Caller{label, url}, payload);
        flush();
        return status;
    }

    static Json action(const std::string& name, const std::string& source) {
        Json p;
        p["action"] = name;
        p["sourceProfile"] = source;
        return p;
    }

    // The host messages delivered since the last call, as "event type" lines plus decoded messages.
    std::vector<apptest::Delivered> delivered() {
        std::vector<apptest::Delivered> out;
        for (auto& e : kept)
            if (e.kind == "eval")
                if (auto d = decode_delivery(e.text)) out.push_back(*d);
        return out;
    }
    // Evaluations that are not single deliveries, such as window.__morvelReady("zcode") or
    // window.__morvelSelect("zcode").
    std::vector<std::string> scripts() {
        std::vector<std::string> out;
        for (auto& e : kept)
            if (e.kind == "eval" && !decode_delivery(e.text)) out.push_back(e.text);
        return out;
    }

    testsupport::TempDir tmp;
    testsupport::ScopedEnv test_mode{"MORVEL_TEST_APPDATA", tmp.path().string()};
    std::shared_ptr<FakeHost> host;
    std::shared_ptr<app::Shell> shell;
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<std::atomic<int>> balance_counter;
    // Stays null unless a test creates it.
    std::shared_ptr<FakeHost> other_host;  // a second shell, for the tests that need one
    std::shared_ptr<app::Shell> other;
    std::vector<apptest::HostEvent> kept;
};

// Every rejection is checked to make no dispatcher call and send nothing to the host. The rejected
// cases are a non-main window label, a missing, non-string or unknown sourceProfile, and any
// origin other than the app's own scheme or localhost, including a host that merely starts with
// "localhost". A localhost URL with a port, with userinfo or in upper case is accepted.
TEST_F(HandleActionTest, ChecksCallerPageAndOriginBeforeAnything) {
    struct Case {
        std::string label;
        std::string url;
        Json payload;
        std::string error;  // empty: accepted and routed
    };
    Json no_source;
    no_source["action"] = "refresh";
    Json number_source = action("refresh", "codex");
    number_source["sourceProfile"] = 7;
    const std::vector<Case> cases = {
        {"payment", kOwnUrl, action("refresh", "codex"), "此窗口不能执行本地操作。"},
        {"main", kOwnUrl, no_source, "无法识别当前软件页面。"},
        {"main", kOwnUrl, number_source, "无法识别当前软件页面。"},
        {"main", kOwnUrl, action("refresh", "other"), "无法识别当前软件页面。"},
        {"main", "https://example.com/codex/index.html", action("refresh", "codex"), "无法处理此页面的请求。"},
        {"main", "file:///tmp/index.html", action("refresh", "codex"), "无法处理此页面的请求。"},
        {"main", "morvel://evil/index.html", action("refresh", "codex"), "无法处理此页面的请求。"},
        {"main", "ftp://localhost/index.html", action("refresh", "codex"), "无法处理此页面的请求。"},
        {"main", "http://localhost.example.com/", action("refresh", "codex"), "无法处理此页面的请求。"},
        {"main", "about:blank", action("refresh", "codex"), "无法处理此页面的请求。"},
        {"main", "", action("refresh", "codex"), "无法处理此页面的请求。"},
        {"main", "http://localhost:1420/index.html", action("refresh", "codex"), ""},
        {"main", "https://user@LOCALHOST/x", action("refresh", "codex"), ""},
        {"main", kOwnUrl, action("refresh", "codex"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label + " " + c.url + " " + c.payload.dump());
        std::size_t before = recorder->count();
        // Cleared for each case so that the emptiness check sees only that case's output.
        kept.clear();
        auto status = act(c.payload, c.label, c.url);
        if (c.error.empty()) {
            EXPECT_TRUE(status.ok()) << status.error();
            EXPECT_EQ(recorder->count(), before + 1);
        } else {
            ASSERT_FALSE(status.ok());
            EXPECT_EQ(status.error(), c.error);
            EXPECT_EQ(recorder->count(), before);
            EXPECT_TRUE(kept.empty());
        }
    }
}

// Codex is the visible module at the start. Actions from the zcode and claude pages reach no
// dispatcher and produce no host output, yet a window action from a hidden page still increments
// reveal_generation exactly once.
TEST_F(HandleActionTest, HiddenModuleActionsAreIgnoredButStillStopARevealRetry) {
    auto before = shell->state().reveal_generation.load();
    EXPECT_TRUE(act(action("window-minimize", "zcode")).ok());
    EXPECT_EQ(shell->state().reveal_generation.load(), before + 1);
    EXPECT_TRUE(act(action("import-api", "claude")).ok());
    EXPECT_EQ(recorder->count(), 0u);
    EXPECT_TRUE(kept.empty());
}

// ui-ready from a hidden page is still dispatched. The ready script comes first, then five
// deliveries: the zcode dispatcher's log under tamblin:host-message, one balance message under
// three events, and a runtime-state message.
TEST_F(HandleActionTest, UiReadyFromHiddenPageMarksReadyRoutesAndReports) {
    ASSERT_TRUE(act(action("ui-ready", "zcode")).ok());
    ASSERT_EQ(recorder->count(), 1u);
    EXPECT_EQ(scripts(), std::vector<std::string>{"window.__morvelReady(\"zcode\")"});
    auto d = delivered();
    ASSERT_EQ(d.size(), 5u);
    EXPECT_EQ(d[0].event, "tamblin:host-message");
    EXPECT_EQ(d[0].message["type"], "log");
    EXPECT_EQ(d[1].event, "brisant:host-message");
    EXPECT_EQ(d[2].event, "tamblin:host-message");
    EXPECT_EQ(d[3].event, "ostrel:host-message");
    // All three copies of the balance message match exactly, including seq, so the action fetched
    // the balance only once.
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(d[i].message.dump(), d[1].message.dump());
    EXPECT_EQ(d[1].message["type"], "balance");
    EXPECT_EQ(d[4].event, "tamblin:host-message");
    EXPECT_EQ(d[4].message.dump(), R"({"type":"runtime-state","running":false,"completed":true})");
    // The ready script reaches the shell page before any message of the action.
    EXPECT_NE(kept.front().text.find("__morvelReady"), std::string::npos);
}

// A failing action is followed by all its deliveries before the failing reply. import-api is
// wrapped in busy on/off messages and ends with runtime-state; login gets neither. Balance
// messages are reduced to "balance" because their seq varies.
TEST_F(HandleActionTest, FailedLauncherActionSendsFollowUpsBeforeTheRejection) {
    recorder->results["import-api"] = core::fail("导入失败：服务器没有返回令牌。");
    recorder->results["login"] = core::fail("登录失败。");
    struct Case {
        std::string action;
        std::vector<std::string> expected;  // "event|message" in order, then the reply
    };
    const std::string busy_on = R"({"type":"launcher-operation","busy":true})";
    const std::string busy_off = R"({"type":"launcher-operation","busy":false})";
    const std::vector<Case> cases = {
        {"import-api",
         {"brisant:host-message|" + busy_on, "brisant:host-message|{\"type\":\"log\",\"action\":\"import-api\"}",
          "brisant:host-message|" + busy_off, "brisant:host-message|balance", "tamblin:host-message|balance",
          "ostrel:host-message|balance",
          "brisant:host-message|{\"type\":\"runtime-state\",\"running\":false,\"completed\":true}",
          "reply|导入失败：服务器没有返回令牌。"}},
        {"login",
         {"brisant:host-message|{\"type\":\"log\",\"action\":\"login\"}", "brisant:host-message|balance",
          "tamblin:host-message|balance", "ostrel:host-message|balance", "reply|登录失败。"}},
    };
    // Each case increments this first, so the cases use reply ids 41 and 42.
    app::ReplyId id = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        host->clear();
        Json args;
        args["payload"] = action(c.action, "codex");
        ++id;
        // invoke_handler accepts the command even though the action fails; the failure arrives
        // only through the reply with the same id.
        ASSERT_TRUE(app::invoke_handler(*shell, app::Caller{"main", kOwnUrl}, "handle_action", args.dump(), id));
        ASSERT_TRUE(testsupport::wait_until([&] { return host->count("reply") == 1; }, 5s));
        std::vector<std::string> got;
        for (auto& e : host->events()) {
            if (e.kind == "reply") {
                EXPECT_EQ(e.reply, id);
                got.push_back("reply|" + e.text);
            } else if (auto d = decode_delivery(e.text)) {
                got.push_back(d->event + "|" +
                              (d->message["type"] == "balance" ? std::string("balance") : d->message.dump()));
            }
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(HandleActionTest, UnknownCommandIsAnsweredNotDropped) {
    // An unknown command makes invoke_handler return false, but a failing reply still goes out
    // under the caller's id, so the page never waits forever.
    EXPECT_FALSE(app::invoke_handler(*shell, app::Caller{"main", kOwnUrl}, "plugin:fs|read", "{}", 7));
    ASSERT_TRUE(testsupport::wait_until([&] { return host->count("reply") == 1; }, 5s));
    auto e = host->events().back();
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.reply, 7u);
    EXPECT_EQ(e.text, "不支持的命令。");
    // Arguments without a payload carry no page module.
    EXPECT_TRUE(app::invoke_handler(*shell, app::Caller{"main", kOwnUrl}, "handle_action", "{\"x\":1}", 8));
    ASSERT_TRUE(testsupport::wait_until([&] { return host->count("reply") == 2; }, 5s));
    EXPECT_EQ(host->events().back().text, "无法识别当前软件页面。");
}

// Steps: an unknown target is refused with no host output; switching to zcode makes it visible,
// evaluates only the select script, and dispatches nothing. After that, refresh from the now
// hidden codex page is not dispatched. Switching to the already visible zcode evaluates nothing
// but presents the window. With no windows, the switch is refused and zcode stays visible.
TEST_F(HandleActionTest, SwitchSoftwareSelectsRevealsAndFiltersLaterActions) {
    Json unknown = action("switch-software", "codex");
    unknown["software"] = "other";
    auto refused = act(unknown);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "无法切换到该软件。");
    EXPECT_TRUE(kept.empty());  // no script, no balance

    Json to_zcode = action("switch-software", "codex");
    to_zcode["software"] = "zcode";
    ASSERT_TRUE(act(to_zcode).ok());
    EXPECT_EQ(shell->state().visible_module(), "zcode");
    EXPECT_EQ(scripts(), std::vector<std::string>{"window.__morvelSelect(\"zcode\")"});
    EXPECT_TRUE(delivered().empty());
    EXPECT_EQ(recorder->count(), 0u);

    // The codex page is hidden now; the same module again evaluates nothing but reveals.
    kept.clear();
    EXPECT_TRUE(act(action("refresh", "codex")).ok());
    EXPECT_EQ(recorder->count(), 0u);
    Json again = action("switch-software", "zcode");
    again["software"] = "zcode";
    ASSERT_TRUE(act(again).ok());
    EXPECT_TRUE(scripts().empty());
    // The reveal reaches the window from the UI thread, maybe after the flush above.
    auto presents = [&] {
        std::size_t n = host->count("present");
        for (auto& e : kept) n += e.kind == "present";
        return n;
    };
    ASSERT_TRUE(testsupport::wait_until([&] { return presents() >= 1; }, 10s));

    host->set_windows({});
    Json without_window = action("switch-software", "zcode");
    without_window["software"] = "claude";
    auto missing = act(without_window);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "界面不可用。");
    // A refused switch leaves the visible module unchanged.
    EXPECT_EQ(shell->state().visible_module(), "zcode");
}

// Before the codex page reports ready, open_topup_in_codex delivers only a balance message and
// holds the navigate-topup. The first ui-ready releases it once, a second ui-ready releases
// nothing, and once the page is ready each call delivers at once, so two calls give two
// navigations.
TEST_F(HandleActionTest, TopupHandOverWaitsForTheCodexPageAndIsDeliveredOnce) {
    auto navigations = [&] {
        int n = 0;
        for (auto& d : delivered())
            if (d.message["type"] == "navigate-topup") {
                EXPECT_EQ(d.event, "brisant:host-message");
                ++n;
            }
        return n;
    };
    ASSERT_TRUE(shell->open_topup_in_codex().ok());
    flush();
    EXPECT_EQ(navigations(), 0);
    ASSERT_FALSE(delivered().empty());
    EXPECT_EQ(delivered().front().message["type"], "balance");

    kept.clear();
    ASSERT_TRUE(act(action("ui-ready", "codex")).ok());
    EXPECT_EQ(navigations(), 1);
    kept.clear();
    ASSERT_TRUE(act(action("ui-ready", "codex")).ok());
    EXPECT_EQ(navigations(), 0);

    kept.clear();
    ASSERT_TRUE(shell->open_topup_in_codex().ok());
    ASSERT_TRUE(shell->open_topup_in_codex().ok());
    flush();
    EXPECT_EQ(navigations(), 2);
}

// open-local-directory from the codex page goes to the codex dispatcher. From the zcode page the
// shell handles it itself, and it fails until the zcode dispatcher supplies local_directory.
TEST_F(HandleActionTest, ShellActionsAndTestModeActions) {
    // "open-local-directory" belongs to the shell only on the ZCode page.
    ASSERT_TRUE(act(action("open-local-directory", "codex")).ok());
    EXPECT_EQ(recorder->count(), 1u);

    Json to_zcode = action("switch-software", "codex");
    to_zcode["software"] = "zcode";
    ASSERT_TRUE(act(to_zcode).ok());
    auto none = act(action("open-local-directory", "zcode"));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "配置目录不可用。");

    // With a configuration folder: created, then opened with the system's `open`.
    testsupport::TempDir tools;
    testsupport::write_file(tools / "open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/open.log\"\n");
    std::filesystem::permissions(tools / "open", std::filesystem::perms::owner_all);
    testsupport::ScopedEnv fake_tools("MORVEL_TEST_TOOLS", tools.path().string());
    app::ModuleDispatcher zcode;
    zcode.module = "zcode";
    zcode.dispatch = [](const app::ActionCall&) { return core::Status{}; };
    // The folder does not exist yet; the check below shows that the shell creates it before
    // opening it.
    auto folder = tmp / "zcode-home/.zcode";
    zcode.local_directory = [folder]() -> core::Result<std::filesystem::path> { return folder; };
    shell->register_module(zcode);
    ASSERT_TRUE(act(action("open-local-directory", "zcode")).ok());
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(testsupport::read_file(tools / "open.log"), folder.string() + "\n");

    // Self-test reports are shell actions in test mode only.
    std::atomic<int> handled{0};
    // Returning nullopt for any other action lets it go on to normal routing.
    shell->set_test_action_handler([&](const std::string& a, const Json&) -> std::optional<core::Status> {
        if (a != "smoke-ready") return std::nullopt;
        ++handled;
        return core::Status{};
    });
    std::size_t routed = recorder->count();
    ASSERT_TRUE(act(action("smoke-ready", "codex")).ok());  // accepted from a hidden page too
    EXPECT_EQ(handled.load(), 1);
    EXPECT_EQ(recorder->count(), routed);
    {
        // Outside test mode, with HOME redirected, smoke-ready never reaches the handler, so
        // handled stays at one.
        testsupport::ScopedEnv normal("MORVEL_TEST_APPDATA", std::nullopt);
        testsupport::ScopedEnv home("HOME", tmp.path().string());
        (void)act(action("smoke-ready", "zcode"));
    }
    EXPECT_EQ(handled.load(), 1);
    shell->set_test_action_handler({});
}

// Outside test mode, select_module writes the choice to window.json under HOME, and it rewrites
// the file even when the module is unchanged. In test mode the file is left as it was.
TEST_F(HandleActionTest, WindowJsonRemembersTheChoiceOutsideTestMode) {
    testsupport::TempDir home;
    testsupport::ScopedEnv normal("MORVEL_TEST_APPDATA", std::nullopt);
    testsupport::ScopedEnv home_env("HOME", home.path().string());
    auto file = home / "Library/Application Support/top.quenvar.morvelpro/window.json";
    ASSERT_TRUE(shell->select_module("claude").ok());
    EXPECT_EQ(testsupport::read_file(file), R"({"software":"claude"})");
    ASSERT_TRUE(shell->select_module("claude").ok());  // same module: rewritten all the same
    EXPECT_EQ(testsupport::read_file(file), R"({"software":"claude"})");
    {
        testsupport::ScopedEnv test("MORVEL_TEST_APPDATA", tmp.path().string());
        ASSERT_TRUE(shell->select_module("zcode").ok());
    }
    EXPECT_EQ(testsupport::read_file(file), R"({"software":"claude"})");
}

// The first shell's window keeps a state that triggers retries, so it is presented five times. The
// second shell's generation is bumped right after its reveal, so it is presented only once.
TEST_F(HandleActionTest, RevealRetriesUntilTheUserClosesOrMinimises) {
    // Two shells side by side: one whose window stays hidden, one closed right after the reveal.
    other_host = std::make_shared<FakeHost>();
    other = std::make_shared<app::Shell>(*other_host, "codex");
    host->set_state({true, false, false});
    other_host->set_state({true, true, true});
    shell->reveal_main_window();
    other->reveal_main_window();
    // Retries scheduled under the old generation see the new value and stop.
    ++other->state().reveal_generation;  // the user closed the window
    // The reveal and four retries (1,850 ms in all, later on a busy machine), then no more.
    EXPECT_TRUE(testsupport::wait_until([&] { return host->count("present") >= 5u; }, 20s));
    // The extra wait catches any present beyond the expected five.
    testsupport::sleep_ms(300ms);
    EXPECT_EQ(host->count("present"), 5u);
    EXPECT_EQ(other_host->count("present"), 1u);
}

}  // namespace

namespace {

// With a tray icon every command reaches the host as its own enum value. Without one, Hide becomes
// Minimize. With no main window nothing is sent, yet the call still succeeds.
TEST_F(HandleActionTest, WindowRequestsAndClosingTheMainWindow) {
    using app::WindowCommand;
    struct Case {
        bool tray;
        bool window;
        WindowCommand command;
        std::string expected;  // what the host saw: "command:<n>" or ""
    };
    const std::vector<Case> cases = {
        {true, true, WindowCommand::Drag, "command:0"},
        {true, true, WindowCommand::Minimize, "command:1"},
        {true, true, WindowCommand::ToggleMaximize, "command:2"},
        {true, true, WindowCommand::Hide, "command:3"},
        {false, true, WindowCommand::Minimize, "command:1"},
        {false, true, WindowCommand::Hide, "command:1"},  // nothing could bring it back: minimised
        {true, false, WindowCommand::Hide, ""},        // no window: nothing to do
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.command)) + (c.tray ? " tray" : "") + (c.window ? " window" : ""));
        host->clear();
        shell->set_has_tray(c.tray);
        host->set_windows(c.window ? std::set<std::string>{"main"} : std::set<std::string>{});
        EXPECT_TRUE(shell->window_command(c.command).ok());
        std::string seen;
        for (auto& e : host->events()) seen += e.kind + ":" + e.text;
        EXPECT_EQ(seen, c.expected);
    }

    // A close request: other windows close as usual; the main window hides while a tray icon
    // shows, else it is minimised; either way a pending reveal stops and the program runs on.
    host->set_windows({"main", "payment"});
    host->clear();
    // A close request for a window other than main is not handled here (false) and causes no host
    // call.
    EXPECT_FALSE(app::on_window_event(*shell, "payment"));
    EXPECT_TRUE(host->events().empty());
    for (bool tray : {true, false}) {
        host->clear();
        shell->set_has_tray(tray);
        auto before = shell->state().reveal_generation.load();
        // A close of main is handled: it increments reveal_generation once and sends exactly one
        // command, Hide when a tray icon exists and Minimize otherwise.
        EXPECT_TRUE(app::on_window_event(*shell, "main"));
        EXPECT_EQ(shell->state().reveal_generation.load(), before + 1);
        ASSERT_EQ(host->events().size(), 1u);
        EXPECT_EQ(host->events()[0].kind + ":" + host->events()[0].text, tray ? "command:3" : "command:1");
    }
}

}  // namespace
