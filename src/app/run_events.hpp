// The main window's life and the program's end: closing the window hides it while a tray icon
// can bring it back, the tray and the reopen event show it again, and every request to quit
// (the tray's "quit", the system's) passes one gate that refuses it while a module runs a long
// operation and otherwise closes the DevTools session with Codex before the program ends.
#pragma once

#include <string>

namespace app {

class Shell;

enum class RunEvent {
    ExitRequested,  // from the tray, from cleanup_and_exit or from the system
    Reopen,         // the user launched or activated the program again
};

enum class TrayIconEvent { Click, DoubleClick };

// A close request of a window (UI thread); true keeps the window. Only the main window is
// handled: it hides while a tray icon shows, else it minimises, so it can always be found again.
bool on_window_event(Shell& shell, const std::string& label);

// A choice from the tray menu (UI thread): "open" reveals, "quit" asks to exit with status 0.
void on_tray_menu_event(Shell& shell, const std::string& id);
// A click on the tray icon (UI thread): a double click reveals, everything else is ignored.
void on_tray_icon_event(Shell& shell, TrayIconEvent event);
// The tray icon became shown or went away (UI thread). A main window hidden while the icon was
// there has nothing left to bring it back once the icon goes: it is minimised then, as a close
// without a tray does.
void on_tray_shown_changed(Shell& shell, bool shown);

// The event loop's handler (UI thread). Returns true when an exit request is prevented.
bool on_run_event(Shell& shell, RunEvent event);

// Asks the program to exit (any thread): the request reaches on_run_event on the UI thread, and
// only when that lets it through does the main loop end with `status`.
void request_exit(Shell& shell, int status);

// Closes what must not be cut off (the DevTools session with Codex, at most 500 ms) on a pool
// thread, then asks to exit with status 0.
void cleanup_and_exit(Shell& shell);

}  // namespace app
