// Window requests that a module page may make of the main window.
#pragma once

namespace modkit {

enum class WindowCommand { Drag, Minimize, ToggleMaximize, Hide };

}  // namespace modkit
