/*
 * Builds the tray icon with an "open" item, a "quit" item, a double-click action and a shown-state
 * callback, each forwarding to the shell's run-event handlers.
 */
#include "app/tray_icon.hpp"

#include "app/config.hpp"
#include "app/run_events.hpp"
#include "app/shell.hpp"
#include "platform/tray.hpp"

namespace app {

core::Status build_tray_icon(Shell& shell) {
    platform::TrayOptions options;
    options.tooltip = std::string(kProductName);
    options.items = {{"open", "打开 Morvel Pro"}, {"quit", "退出 Morvel Pro"}};
    // Every callback captures the shell by reference, so the shell must outlive the icon.
    options.on_menu = [&shell](const std::string& id) { on_tray_menu_event(shell, id); };
    options.on_double_click = [&shell] { on_tray_icon_event(shell, TrayIconEvent::DoubleClick); };
    options.on_shown_changed = [&shell](bool shown) { on_tray_shown_changed(shell, shown); };
    return platform::create_tray_icon(options);
}

}  // namespace app
