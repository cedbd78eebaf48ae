// Inside the platform layer only: the toolkit objects behind a web-view window, for the parts of
// the layer that work on them directly (the window material). Main thread.
#pragma once

#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace platform::native {

// The window's toplevel and its web view; nullptr when no window has that label.
GtkWidget* web_window_toplevel(const std::string& label);
WebKitWebView* web_window_view(const std::string& label);

}  // namespace platform::native
