// The tray icon of the Linux side: a status-notifier item (AppIndicator) when the desktop runs a
// status-notifier host, else an XEmbed status icon docked into a system tray. Either may be
// missing (a plain desktop, a bare X server): the program then runs without an icon, and the
// shell asks tray_icon_shown() before it hides a window that only the icon could bring back.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace platform {

struct TrayMenuItem {
    std::string id;
    std::string text;
};

struct TrayOptions {
    std::string tooltip;
    std::vector<TrayMenuItem> items;  // in menu order, all enabled, no shortcuts
    // Main thread: an item was chosen.
    std::function<void(const std::string& id)> on_menu;
    // Main thread: a double click on the icon (any button). A single click opens the menu.
    std::function<void()> on_double_click;
    // Main thread: the icon became shown (embedded in a tray, registered with a host) or gone.
    std::function<void(bool shown)> on_shown_changed;
};

// Builds the menu and the icon (main thread, once). Success also when no tray host runs yet:
// the icon appears as soon as one does. The error is the platform's text.
core::Status create_tray_icon(const TrayOptions& options);

// Any thread: whether a tray host shows the icon right now.
bool tray_icon_shown();

}  // namespace platform
