#include "app/claude_handshake.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "app/host_bus.hpp"
#include "app/run_events.hpp"
#include "app/shell.hpp"
#include "app/smoke_test.hpp"
#include "claude/app_state.hpp"
#include "core/runtime.hpp"
#include "platform/tools.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> g_armed{false};

// The main window's state, read on the UI thread (where the window host answers it).
WindowState main_window_state(Shell& shell) {
    auto done = std::make_shared<std::promise<WindowState>>();
    auto value = done->get_future();
    core::post_to_main([&shell, done] { done->set_value(shell.host().state(std::string(kMainWindow))); });
    if (value.wait_for(kMainLoopWait) != std::future_status::ready) return WindowState{};
    return value.get();
}

// On the screen: neither hidden nor minimised (a minimised window still counts as visible).
bool shown(const WindowState& s) { return s.exists && s.visible && !s.minimized; }

// Polls the main window's state up to 5 s until `wanted` holds.
bool wait_for_window(Shell& shell, const std::function<bool(const WindowState&)>& wanted) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (wanted(main_window_state(shell))) return true;
        core::sleep_for(100ms);
    }
    return false;
}

}  // namespace

void arm_claude_handshake(Shell&) { g_armed = true; }
bool claude_handshake_armed() { return g_armed.load(); }

std::string claude_report_script() {
    // The page shows the program's own version, with or without a leading "v".
    return "setTimeout(function(){var v=document.getElementById('app-version');"
           "var ok=!!v&&v.textContent.trim().replace(/^v/,'')===" + js_string(kVersion) +
           "&&!!window.ostrelBridge&&document.body.textContent.indexOf('官方下载')>=0"
           "&&!document.querySelector('[data-action=\"install-offline\"]')"
           "&&!document.querySelector('[data-action=\"open-codex-config\"]');"
           "window.chrome.webview.postMessage({action:'smoke-report',ok:ok});},500)";
}

core::Status deliver_claude_report(Shell& shell) {
    if (auto selected = shell.select_module("claude"); !selected) return selected;
    return shell.bus().eval(std::string(kMainWindow),
                            "window.__morvelEval(\"claude\", " + js_string(claude_report_script()) + ")");
}

core::Status claude_smoke_report(Shell& shell, bool ok) {
    if (!ok) return core::fail("WKWebView UI or native IPC check failed");
    const std::string main(kMainWindow);
    if (!shell.host().window_exists(main)) return core::fail("Missing main window");

    // A reveal still retrying (the Claude page was just brought to the front) would undo the
    // minimise and the hide below and so pass the checks without testing anything: it stops, as
    // it does for the page's own minimise and close.
    ++shell.state().reveal_generation;
    (void)shell.window_command(WindowCommand::Minimize);
    (void)wait_for_window(shell, [](const WindowState& s) { return s.minimized; });
    core::post_to_main([&shell, main] { shell.host().present(main); });
    if (!wait_for_window(shell, [](const WindowState& s) { return s.exists && !s.minimized; }))
        return core::fail("Failed to restore minimized window");

    // Without a tray icon the hide is a minimise; either way the window must have left the screen,
    // or the second launch's reveal would pass without having done anything.
    ++shell.state().reveal_generation;
    (void)shell.window_command(WindowCommand::Hide);
    if (!wait_for_window(shell, [](const WindowState& s) { return !shown(s); }))
        return core::fail("Failed to hide the main window");
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return core::fail(ec.message());
    platform::ToolOptions options;
    options.timeout = 10s;
    auto ran = platform::run_program(self, {std::string(kSecondInstanceArgument)}, options);
    if (!ran || ran->timed_out) return core::fail("Second instance did not exit");
    if (!wait_for_window(shell, [](const WindowState& s) { return shown(s); }))
        return core::fail("Second launch did not show the original window");

    auto root = claude::ostrel_test_appdata_dir();
    if (!root) return core::fail("Missing Claude test root");
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    result["ui"] = true;
    result["secondInstance"] = true;
    if (auto written = claude::claude_write_atomic(*root / "smoke-result.json", result.dump()); !written) return written;
    request_exit(shell, 0);
    return {};
}

}  // namespace app
