/*
 * Implements the window host by forwarding each call to the platform web-view layer. The layer's
 * booleans and optionals are translated into statuses and window states.
 */
#include "app/platform_host.hpp"

#include "platform/webview.hpp"

namespace app {

bool PlatformWindowHost::window_exists(const std::string& label) { return platform::web_window_exists(label); }

void PlatformWindowHost::quit(int status) { platform::quit_main_loop(status); }

core::Status PlatformWindowHost::evaluate(const std::string& label, const std::string& script) {
    return platform::evaluate_script(label, script);
}

void PlatformWindowHost::reply(ReplyId id, const core::Status& result) {
    // The error text is read only when the status failed; a success sends an empty string.
    platform::reply_to_page(id, result.ok(), result.ok() ? std::string() : result.error());
}

void PlatformWindowHost::present(const std::string& label) {
    // Restores, shows and focuses the window in that order, ignoring the outcome of each step.
    platform::window_unminimize(label);
    platform::window_show(label);
    platform::window_focus(label);
}

WindowState PlatformWindowHost::state(const std::string& label) {
    WindowState s;
    auto minimized = platform::window_is_minimized(label);
    // A label whose minimised state the platform cannot report counts as missing; its visible flag
    // then falls back to false.
    s.exists = minimized.has_value();
    s.minimized = minimized.value_or(false);
    s.visible = platform::window_is_visible(label).value_or(false);
    return s;
}

core::Status PlatformWindowHost::command(const std::string& label, WindowCommand command) {
    bool done = false;
    switch (command) {
        case WindowCommand::Drag: done = platform::window_start_drag(label); break;
        case WindowCommand::Minimize: done = platform::window_minimize(label); break;
        case WindowCommand::ToggleMaximize: done = platform::window_toggle_maximize(label); break;
        case WindowCommand::Hide: done = platform::window_hide(label); break;
    }
    // A platform call that returns false fails the command with one common message.
    if (!done) return core::fail("窗口操作失败。");
    return {};
}

bool PlatformWindowHost::on_ui_thread() { return platform::on_ui_thread(); }

}  // namespace app
