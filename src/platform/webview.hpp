// The web-view shell on the Linux side: the GTK main loop, the application's own URI scheme
// serving embedded pages, web-view windows addressed by label, the page API installed in their
// pages, and the one page-to-host request channel (with a reply per request).
//
// Threads: functions marked "main thread" must run on the UI thread; the others may be called
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace platform {

// The scheme and host under which embedded pages are served: "morvel://app/index.html".
inline constexpr std::string_view kAppScheme = "morvel";
inline constexpr std::string_view kAppHost = "app";

// Opens the display and installs the main-loop poster of core::post_to_main. Main thread, once.
// Fails with the platform's text when no display can be opened.
core::Status init_ui();

// Any thread: whether the caller is running on the UI thread's main loop.
bool on_ui_thread();

// Runs the main loop until quit_main_loop; returns the status it was given. Main thread.
int run_main_loop();
// Ends run_main_loop with `status`. Any thread.
void quit_main_loop(int status);
// Runs main-loop iterations until `done` is true or the limit passes (tests). Main thread.
bool pump_main_loop(const std::function<bool()>& done, std::chrono::milliseconds limit);

// An embedded file: its bytes and MIME type.
struct SchemeFile {
    std::string body;
    std::string mime;
};
// Looks up a path ("/index.html", without query) of the application's scheme.
using SchemeLookup = std::function<std::optional<SchemeFile>(std::string_view path)>;
// Registers the application's scheme (secure, CORS-enabled, its pages same-origin with each
// other). Main thread, before the first window.
void register_app_scheme(SchemeLookup lookup);

// Where a page request came from, as resolved on the UI thread when it arrived.
struct PageCaller {
    std::string window_label;
    std::string url;  // the window's current top-level URL
};
// One page request: a command name and its argument object as JSON text. The handler runs on
// the UI thread and must eventually answer `reply_id` with reply_to_page (on the UI thread).
using PageRequestHandler = std::function<void(const PageCaller& caller, std::string command,
                                              std::string args_json, std::uint64_t reply_id)>;
void set_page_request_handler(PageRequestHandler handler);  // main thread
// Resolves the page's promise with null, or rejects it with `error_text`. Main thread.
void reply_to_page(std::uint64_t reply_id, bool ok, const std::string& error_text);

struct WebWindowOptions {
    std::string label;
    std::string title;
    std::string url;  // relative to the application's scheme root, e.g. "index.html?profile=codex"
    int width = 460;
    int height = 640;
    int min_width = 0;
    int min_height = 0;
    bool decorations = false;
    bool transparent = true;
    bool page_api = true;               // install the page API and the request channel
    std::string main_frame_script;      // run at document start in the main frame only
};

// Creates a hidden window (main thread). Fails when the label is taken. Its frames may load only
// the application's own pages (plus about:blank and about:srcdoc), and pages open no windows.
core::Status create_web_window(const WebWindowOptions& options);
// Any thread.
bool web_window_exists(const std::string& label);

// Hands a script to the window's main frame (main thread). Success means handed over.
core::Status evaluate_script(const std::string& label, const std::string& script);
// Evaluates and reports the value as JSON text (tests and self-checks). Main thread.
void evaluate_script_for_result(const std::string& label, const std::string& script,
                                std::function<void(core::Result<std::string>)> done);

// Window requests, main thread; each returns false when the window is missing or refuses.
bool window_unminimize(const std::string& label);
bool window_show(const std::string& label);
bool window_focus(const std::string& label);
bool window_hide(const std::string& label);
// Minimises the window; a hidden window is shown minimised (in the task bar, not on the screen).
bool window_minimize(const std::string& label);
// Maximises the window, or restores it when it is maximised.
bool window_toggle_maximize(const std::string& label);
// Starts a window-manager move of the window by the pointer's primary button (the button is
// held while a page's title bar is dragged).
bool window_start_drag(const std::string& label);
std::optional<bool> window_is_minimized(const std::string& label);
std::optional<bool> window_is_visible(const std::string& label);
std::optional<std::string> window_url(const std::string& label);
// Sets the window's size in logical points.
bool window_set_size(const std::string& label, int width, int height);
// The window's outer top-left corner on the screen (its frame included), in physical pixels.
std::optional<std::pair<int, int>> window_outer_position(const std::string& label);
// How many windows of the program hold a web view (the main window, payment windows, any other),
// shown or not. Main thread.
std::size_t web_window_count();
// Writes what the screen shows as a PNG file (the main window where window_outer_position puts
// it). The error is the platform's text.
core::Status capture_screen_png(const std::string& path);
// Destroys the window (tests). Main thread.
void destroy_web_window(const std::string& label);

// Called on the UI thread when the user asks to close a window; return true to keep it open.
using CloseRequestHandler = std::function<bool(const std::string& label)>;
void set_close_request_handler(CloseRequestHandler handler);  // main thread

// Called on the UI thread when the system asks the program to quit (SIGINT, SIGTERM, SIGHUP) or
// the user presses a window's quit accelerator (Ctrl+Q); without a handler the main loop ends
// with status 0.
using ExitRequestHandler = std::function<void()>;
void set_exit_request_handler(ExitRequestHandler handler);  // main thread

}  // namespace platform
