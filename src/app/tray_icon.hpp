// The tray icon of the main window: the items "open" and "quit", a double click that reveals.
#pragma once

#include "core/result.hpp"

namespace app {

class Shell;

// Builds the icon (UI thread). No tray host is no error: the program starts without the icon
// (noted on standard error), and the shell hides the window on close only while it is shown.
core::Status build_tray_icon(Shell& shell);

}  // namespace app
