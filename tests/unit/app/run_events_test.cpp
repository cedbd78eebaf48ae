// The quit gate, the tray's requests and the main window's close, on a shell over a fake host.
#include "app/run_events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "account/store.hpp"
#include "app/shell.hpp"
#include "claude/app_state.hpp"
#include "codex/app_state.hpp"
#include "core/runtime.hpp"
#include "fake_host.hpp"
#include "modkit/quit_gate.hpp"
#include "test_support.hpp"
#include "zcode/app_state.hpp"

using namespace std::chrono_literals;

namespace {

// The modules' own busy flags, as each module registers them with the quit gate.
TEST(QuitGate, EachModulesLongOperationsKeepTheProgramFromQuitting) {
    testsupport::TempDir data;
    testsupport::ScopedEnv test_mode("MORVEL_TEST_APPDATA", data.path().string());
    auto codex = codex::create_codex_app_state(data / "codex");
    auto zcode = zcode::create_zcode_app_state(data / "zcode", account::shared_account_store());
    auto claude = claude::create_claude_app_state(data / "claude", account::shared_account_store());
    ASSERT_TRUE(codex.ok() && zcode.ok() && claude.ok());

    struct Case {
        std::string name;
        std::atomic<bool>* flag;
        std::atomic<bool>* awaiting_download;  // set too
        std::string busy;                      // the module the gate names, "" for none
    };
    const std::vector<Case> cases = {
        {"idle", nullptr, nullptr, ""},
        {"codex conversation operation", &(*codex)->history_busy, nullptr, "codex"},
        {"codex launcher operation", &(*codex)->operation_busy, nullptr, "codex"},
        {"zcode operation", &(*zcode)->busy_flag, nullptr, "zcode"},
        {"claude install", &(*claude)->busy_flag, nullptr, "claude"},
        {"claude install waiting for the browser download", &(*claude)->busy_flag,
         &(*claude)->awaiting_browser_download, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.flag) c.flag->store(true);
        if (c.awaiting_download) c.awaiting_download->store(true);
        EXPECT_EQ(modkit::busy_module(), c.busy);
        EXPECT_EQ(modkit::any_module_busy(), !c.busy.empty());
        if (c.flag) c.flag->store(false);
        if (c.awaiting_download) c.awaiting_download->store(false);
    }
    // A module state that has gone is never busy.
    (*zcode)->busy_flag.store(true);
    zcode->reset();
    EXPECT_EQ(modkit::busy_module(), "");
    for (const char* module : {"codex", "zcode", "claude"}) modkit::unregister_busy_check(module);
}

class RunEvents : public ::testing::Test {
protected:
    void SetUp() override {
        app::ModuleDispatcher codex;
        codex.module = "codex";
        codex.before_exit = [this] {
            ++cleanups;
            // What happens meanwhile decides the second, final request.
            if (busy_during_cleanup) busy.store(true);
        };
        shell.register_module(std::move(codex));
        modkit::register_busy_check("test-module", [this] { return busy.load(); });
    }
    void TearDown() override {
        core::stop_runtime();
        modkit::unregister_busy_check("test-module");
    }

    std::string seen() {
        std::string out;
        for (auto& e : host.events())
            if (e.kind == "present" || e.kind == "quit" || e.kind == "command")
                out += (out.empty() ? "" : " ") + e.kind + (e.kind == "present" ? "" : ":" + e.text);
        return out;
    }
    // The first "present" of a reveal, ignoring its retries.
    bool revealed() { return host.count("present") > 0; }

    apptest::FakeHost host;
    app::Shell shell{host, "codex"};
    std::atomic<bool> busy{false};
    std::atomic<int> cleanups{0};
    bool busy_during_cleanup = false;
};

TEST_F(RunEvents, AQuitWhileBusyRevealsTheWindowAndAQuitWhenIdleClosesSessionsThenExitsWithZero) {
    busy.store(true);
    app::on_tray_menu_event(shell, "quit");
    ASSERT_TRUE(testsupport::wait_until([&] { return revealed(); }, 5s));
    EXPECT_EQ(host.count("quit"), 0u);
    EXPECT_FALSE(shell.state().exit_requested.load());
    EXPECT_EQ(cleanups.load(), 0);

    // Once the operation has ended the same request is accepted: the clean-up runs first, then
    // the exit request it makes passes the gate with status 0.
    busy.store(false);
    host.clear();
    app::on_tray_menu_event(shell, "quit");
    ASSERT_TRUE(testsupport::wait_until([&] { return host.count("quit") == 1; }, 5s));
    EXPECT_EQ(cleanups.load(), 1);
    EXPECT_TRUE(shell.state().exit_requested.load());
    EXPECT_EQ(seen(), "quit:0");
}

TEST_F(RunEvents, AModuleThatTurnsBusyDuringTheCleanUpHoldsTheExitUntilTheNextRequest) {
    busy_during_cleanup = true;
    app::request_exit(shell, 0);  // the system's request (a signal) takes the same way
    ASSERT_TRUE(testsupport::wait_until([&] { return cleanups.load() == 1 && revealed(); }, 5s));
    EXPECT_EQ(host.count("quit"), 0u);

    busy.store(false);
    host.clear();
    app::request_exit(shell, 0);
    ASSERT_TRUE(testsupport::wait_until([&] { return host.count("quit") == 1; }, 5s));
    EXPECT_EQ(cleanups.load(), 1);  // no second clean-up
}

TEST_F(RunEvents, TheTrayAndTheReopenEventRevealTheWindow) {
    struct Case {
        std::string name;
        std::function<void()> event;
        bool reveals;
    };
    const std::vector<Case> cases = {
        {"menu open", [&] { app::on_tray_menu_event(shell, "open"); }, true},
        {"double click", [&] { app::on_tray_icon_event(shell, app::TrayIconEvent::DoubleClick); }, true},
        {"reopen", [&] { EXPECT_FALSE(app::on_run_event(shell, app::RunEvent::Reopen)); }, true},
        {"single click", [&] { app::on_tray_icon_event(shell, app::TrayIconEvent::Click); }, false},
        {"unknown item", [&] { app::on_tray_menu_event(shell, "other"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.clear();
        c.event();
        if (c.reveals) {
            EXPECT_TRUE(testsupport::wait_until([&] { return revealed(); }, 5s));
        } else {
            // A reveal is handed to the UI thread; one posted after it has surely run by then.
            std::atomic<bool> flushed{false};
            core::post_to_main([&] { flushed = true; });
            ASSERT_TRUE(testsupport::wait_until([&] { return flushed.load(); }, 5s));
            EXPECT_FALSE(revealed());
        }
        ++shell.state().reveal_generation;  // ends the reveal's retries
    }
    EXPECT_EQ(host.count("quit"), 0u);
}

// The icon going away leaves a hidden window nothing that could bring it back: it is minimised.
TEST_F(RunEvents, AHiddenWindowIsMinimisedWhenTheTrayIconGoesAndCloseMinimisesFromThenOn) {
    struct Case {
        std::string name;
        app::WindowState window;
        bool shown;
        std::string seen;
    };
    const std::string minimise = "command:" + std::to_string(static_cast<int>(app::WindowCommand::Minimize));
    const std::vector<Case> cases = {
        {"hidden, icon gone", {true, false, false}, false, minimise},
        {"shown, icon gone", {true, false, true}, false, ""},
        {"minimised, icon gone", {true, true, true}, false, ""},
        {"hidden, icon back", {true, false, false}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.clear();
        host.set_state(c.window);
        app::on_tray_shown_changed(shell, c.shown);
        EXPECT_EQ(seen(), c.seen);
        EXPECT_EQ(shell.has_tray(), c.shown);
    }
    // Without the icon a close minimises; with it, it hides.
    const std::string hide = "command:" + std::to_string(static_cast<int>(app::WindowCommand::Hide));
    for (bool shown : {false, true}) {
        host.clear();
        app::on_tray_shown_changed(shell, shown);
        host.clear();
        EXPECT_TRUE(app::on_window_event(shell, "main"));
        EXPECT_EQ(seen(), shown ? hide : minimise);
    }
}

}  // namespace
