/*
 * Handles the main window's close, the tray events, reopening and exits. Every exit goes through
 * on_run_event on the UI thread. The first request that no busy module blocks sets exit_requested
 * and starts cleanup_and_exit. That runs each module's before_exit on a pool thread and then
 * requests exit again; this second request finds the flag already set, returns false, and lets the
 * main loop quit.
 */
#include "app/run_events.hpp"

#include "app/config.hpp"
#include "app/shell.hpp"
#include "core/runtime.hpp"
#include "modkit/quit_gate.hpp"

namespace app {

bool on_window_event(Shell& shell, const std::string& label) {
    if (label != kMainWindow) return false;
    // Bumping the generation makes a reveal retry that is already scheduled see that it is stale.
    ++shell.state().reveal_generation;  // a pending reveal retry must not undo the close
    (void)shell.host().command(label, shell.has_tray() ? WindowCommand::Hide : WindowCommand::Minimize);
    return true;
}

void on_tray_menu_event(Shell& shell, const std::string& id) {
    if (id == "open")
        shell.reveal_main_window();
    else if (id == "quit")
        request_exit(shell, 0);
}

void on_tray_icon_event(Shell& shell, TrayIconEvent event) {
    if (event == TrayIconEvent::DoubleClick) shell.reveal_main_window();
}

void on_tray_shown_changed(Shell& shell, bool shown) {
    shell.set_has_tray(shown);
    if (shown) return;
    const std::string main(kMainWindow);
    WindowState window = shell.host().state(main);
    if (window.exists && !window.visible) (void)shell.host().command(main, WindowCommand::Minimize);
}

bool on_run_event(Shell& shell, RunEvent event) {
    if (event == RunEvent::Reopen) {
        shell.reveal_main_window();
        return false;
    }
    if (modkit::any_module_busy()) {
        // The user may quit again once the operation has ended.
        shell.reveal_main_window();
        return true;
    }
    // exchange lets only the first request start the cleanup, and that request is held back; later
    // requests return false so the caller quits.
    if (!shell.state().exit_requested.exchange(true)) {
        cleanup_and_exit(shell);
        return true;
    }
    return false;
}

void request_exit(Shell& shell, int status) {
    // Only nonzero statuses are noted, so the zero-status request from the tray does not overwrite
    // an earlier failure status.
    if (status != 0) shell.note_exit_status(status);
    auto decide = [&shell, status] {
        if (!on_run_event(shell, RunEvent::ExitRequested)) shell.host().quit(status);
    };
    if (shell.host().on_ui_thread())
        decide();
    else
        core::post_to_main(decide);
}

void cleanup_and_exit(Shell& shell) {
    core::spawn([&shell] {
        shell.for_each_module([](const ModuleDispatcher& module) {
            if (module.before_exit) module.before_exit();
        });
        request_exit(shell, shell.exit_status());
    });
}

}  // namespace app
