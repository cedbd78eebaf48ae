/*
 * Hosts the application's web windows on GTK and WebKitGTK: it starts the toolkit, turns system
 * quit signals into a quit request, and runs tasks posted from other threads on the GTK main loop.
 * Each window is a GTK top-level holding one web view, owned by g_windows under its label. GTK
 * signal handlers get the WindowRec pointer, and the "destroy" handler drops the record, so every
 * public call looks a window up by label and fails softly once it is gone. Pages load only from
 * the application scheme, answered by the registered lookup. A page with the page API posts
 * requests through an isolated script world, and each reply waits in g_replies under a numeric id
 * until reply_to_page answers it. The maps are UI-thread state; only the label set is guarded for
 * other threads.
 */
#include "platform/webview.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <csignal>
#include <cstdlib>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "platform/content_process.hpp"
#include "platform/webview_native.hpp"

namespace platform {
namespace {

// Page-side scripts compiled in as string literals. kPageApiScript runs in the page's own world;
// kHostChannelScript runs in kChannelWorld.
constexpr const char* kPageApiScript =
#include "platform/page_api.js.inc"
    ;
constexpr const char* kHostChannelScript =
#include "platform/host_channel.js.inc"
    ;
// The handler name the channel script posts to; it must match the "::morvel" detail of the signal
// connected in create_web_window, or no request reaches on_script_message.
constexpr const char* kChannelName = "morvel";
// The isolated script world that holds the request channel. Only the top frame of a window with
// the page API runs a script in it, so no frame can post requests on its own.
constexpr const char* kChannelWorld = "morvel-host";

// Owned by g_windows. GTK handlers keep a raw pointer to it, which stays valid only until
// on_destroy erases the entry.
struct WindowRec {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
};

// A page request that still awaits its answer. It holds one reference each to the reply and its JS
// context, and finish_reply drops both.
struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
};

// UI-thread state.
std::map<std::string, std::unique_ptr<WindowRec>> g_windows;
// Keyed by the id handed to the request handler; reply_to_page ignores ids that are unknown or
// already answered.
std::map<std::uint64_t, PendingReply> g_replies;
// Starts at 1 and only grows, so no id is handed out twice in a run.
std::uint64_t g_next_reply = 1;
PageRequestHandler g_request_handler;
CloseRequestHandler g_close_handler;
ExitRequestHandler g_exit_request_handler;
SchemeLookup g_scheme_lookup;
bool g_scheme_registered = false;
// Written by the idle callback of quit_main_loop and returned by run_main_loop; 0 when nothing set
// it.
int g_exit_status = 0;
bool g_loop_running = false;

// Labels readable from any thread.
std::mutex g_labels_mutex;
// Mirrors the keys of g_windows so web_window_exists can answer from any thread; create_web_window
// and forget_window change it under g_labels_mutex.
std::set<std::string> g_labels;

WindowRec* find(const std::string& label) {
    auto it = g_windows.find(label);
    return it == g_windows.end() ? nullptr : it->second.get();
}

// A linear scan over the windows; nullptr once the view's window has been forgotten.
WindowRec* find_by_view(WebKitWebView* view) {
    for (auto& [label, rec] : g_windows)
        if (rec->view == view) return rec.get();
    return nullptr;
}

// Empty for a null URI or one without a scheme, so any comparison with kAppScheme then fails.
std::string uri_scheme(const char* uri) {
    if (!uri) return {};
    g_autofree char* scheme = g_uri_parse_scheme(uri);
    return scheme ? scheme : "";
}

// On success the page receives JS null; on failure it receives the error text. Either way the
// references taken in on_script_message are released, so each PendingReply must be finished
// exactly once.
void finish_reply(PendingReply& p, bool ok, const std::string& error_text) {
    if (ok) {
        g_autoptr(JSCValue) null_value = jsc_value_new_null(p.context);
        webkit_script_message_reply_return_value(p.reply, null_value);
    } else {
        webkit_script_message_reply_return_error_message(p.reply, error_text.c_str());
    }
    webkit_script_message_reply_unref(p.reply);
    g_object_unref(p.context);
}

// Returns the path only when the host is kAppHost. Callers read an empty result as "not ours", so
// a bare root URI yields "/" rather than empty. A URI that fails to parse, or one with another
// host, gives "".
std::string url_path(const char* uri) {
    g_autoptr(GError) err = nullptr;
    g_autoptr(GUri) parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, &err);
    if (!parsed) return {};
    std::string host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    std::string path = g_uri_get_path(parsed);
    if (host != kAppHost) return {};
    if (path.empty()) path = "/";
    return path;
}

// A path ending in "/" gets index.html, so "/" becomes "/index.html" and "/docs/" becomes
// "/docs/index.html". A foreign host (empty path), no lookup, or a lookup miss ends the request
// with a not-found error.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = url_path(uri);
    if (!path.empty() && path.back() == '/') path += "index.html";
    std::optional<SchemeFile> file;
    if (!path.empty() && g_scheme_lookup) file = g_scheme_lookup(path);
    if (!file) {
        g_autoptr(GError) err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, err);
        return;
    }
    // The body moves to the heap and the GBytes destroy notify deletes it, so the stream can
    // outlive this function without a copy of the data.
    auto* body = new std::string(std::move(file->body));
    g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                                         [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    g_autoptr(WebKitURISchemeResponse) response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, file->mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
}

// Accepts only a string from a known window that parses to JSON with a string "cmd"; anything
// else, or no installed handler, gets an error reply at once. The return value is TRUE on every
// path because the reply is either given here or kept for later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
    auto* view = static_cast<WebKitWebView*>(user_data);
    WindowRec* rec = find_by_view(view);
    if (!rec || !jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, "无效的请求。");
        return TRUE;
    }
    g_autofree char* text = jsc_value_to_string(value);
    // Read into the ordered type: the page's members reach the host in the page's order.
    auto parsed = core::read_json(text ? text : "");
    const core::Json* cmd = parsed ? core::json_get(*parsed, "cmd") : nullptr;
    if (!cmd || !cmd->is_string()) {
        webkit_script_message_reply_return_error_message(reply, "无效的请求。");
        return TRUE;
    }
    const core::Json* args_value = core::json_get(*parsed, "args");
    // A request without "args" reaches the handler as "{}"; otherwise it gets the args
    // re-serialised from the parsed value.
    std::string args = args_value ? args_value->dump() : "{}";
    if (!g_request_handler) {
        webkit_script_message_reply_return_error_message(reply, "无效的请求。");
        return TRUE;
    }
    // The reply and its context are referenced so they outlive this signal. The handler must later
    // call reply_to_page with this id, or the entry stays in g_replies.
    std::uint64_t id = g_next_reply++;
    g_replies[id] = PendingReply{webkit_script_message_reply_ref(reply),
                                 JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    const char* uri = webkit_web_view_get_uri(view);
    // The caller's URI is the view's current URI, which may be empty before the first load
    // commits.
    PageCaller caller{rec->label, uri ? uri : ""};
    g_request_handler(caller, cmd->get<std::string>(), std::move(args), id);
    return TRUE;
}

// Frames of an application window may load only the application's own pages.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    // Pages never open windows of their own; the host opens the windows the application needs.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Response decisions and other types keep WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    std::string scheme = uri_scheme(uri);
    // Allowed are app-scheme URIs whose host is kAppHost, plus about:blank and about:srcdoc. An
    // https link is ignored, and so is an app-scheme URI with another host, because url_path
    // returns "" for it.
    bool allowed = (scheme == kAppScheme && !url_path(uri).empty()) ||
                   (scheme == "about" && (std::string_view(uri) == "about:blank" ||
                                          std::string_view(uri) == "about:srcdoc"));
    if (allowed) return FALSE;  // the default decision: use
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A quit request of the system or of the user: the handler's gate decides (UI thread).
void request_quit() {
    // Without an exit-request handler, a quit request ends the loop with status 0.
    if (g_exit_request_handler)
        g_exit_request_handler();
    else
        quit_main_loop(0);
}

gboolean on_quit_accelerator(GtkAccelGroup*, GObject*, guint, GdkModifierType) {
    request_quit();
    return TRUE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer user_data) {
    auto* rec = static_cast<WindowRec*>(user_data);
    // A true result from the close handler keeps the window open. Otherwise GTK destroys it, which
    // runs on_destroy.
    if (g_close_handler && g_close_handler(rec->label)) return TRUE;
    return FALSE;
}

// After the erase, the WindowRec is freed, so no handler may use its pointer any more.
void forget_window(const std::string& label) {
    auto it = g_windows.find(label);
    if (it == g_windows.end()) return;
    std::lock_guard lock(g_labels_mutex);
    g_labels.erase(label);
    g_windows.erase(it);
}

void on_destroy(GtkWidget*, gpointer user_data) {
    // The label is copied because forget_window frees the record it was read from.
    std::string label = static_cast<WindowRec*>(user_data)->label;
    forget_window(label);
}

// Carries the callback through the C async call; on_eval_done takes ownership and deletes it.
struct EvalJob {
    std::function<void(core::Result<std::string>)> done;
};

// An undefined result, or one with no JSON form, becomes "null"; otherwise the JSON text is passed
// on. For example, "1+1" gives "2" and "void 0" gives "null". A failed evaluation passes the
// engine's error message on.
void on_eval_done(GObject* source, GAsyncResult* result, gpointer user_data) {
    std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(user_data));
    g_autoptr(GError) err = nullptr;
    g_autoptr(JSCValue) value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &err);
    if (!value) {
        std::string text = err ? err->message : "evaluation failed";
        job->done(core::fail(text));
        return;
    }
    std::string json = "null";
    if (!jsc_value_is_undefined(value)) {
        g_autofree char* t = jsc_value_to_json(value, 0);
        if (t) json = t;
    }
    job->done(std::move(json));
}

}  // namespace

core::Status init_ui() {
    // The web engine's memory-pressure monitor reads /proc every few seconds in this process and
    // every 30 s in the page's, for as long as the program runs, also when nothing happens; a
    // few small embedded pages have no caches worth that. (Set before the engine starts; a
    // value the user has set stays.)
    setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
    // By default the engine paints a page's tiles on its GPU painter when that one is free and on
    // CPU painters otherwise, and the two draw edges, shadows and translucent fills a little
    // differently. A page repainted while the GPU painter is busy (the hidden pages loading just
    // after the first one appeared) would show a second, slightly different picture, and then
    // the first again once repainted on the GPU. Painting every tile on the GPU keeps one
    // picture. (Not when the user has chosen CPU rendering, which needs its CPU painters; a value
    // the user set stays.)
    if (!std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING")) setenv("WEBKIT_SKIA_CPU_PAINTING_THREADS", "0", 0);
    // Fails when no display can be opened; the signal watches and the task poster are then not
    // installed.
    if (!gtk_init_check(nullptr, nullptr)) return core::fail("无法连接到显示器。");
    // An interrupt, a termination request or the end of the session (the session manager's
    // TERM, a hang-up) is a quit request of the system: it reaches the exit-request handler on
    // the main loop, like a quit from the tray, instead of ending the program where it stands.
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        g_unix_signal_add(sig, [](gpointer) -> gboolean {
            // G_SOURCE_CONTINUE keeps the watch, so a second signal also becomes a quit request.
            request_quit();
            return G_SOURCE_CONTINUE;
        }, nullptr);
    // A task from any thread is boxed on the heap and runs once on the main context at default
    // priority. The destroy notify frees the box after it runs, or if the source is removed
    // without running.
    core::set_main_poster([](core::Task task) {
        auto* heap = new core::Task(std::move(task));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                (*static_cast<core::Task*>(p))();
                return G_SOURCE_REMOVE;
            },
            heap, [](gpointer p) { delete static_cast<core::Task*>(p); });
    });
    return {};
}

// True on the thread that owns the default main context, which gtk_main acquires while it runs.
bool on_ui_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

// Blocks until an idle posted by quit_main_loop stops gtk_main, then returns the status that idle
// stored.
int run_main_loop() {
    g_loop_running = true;
    gtk_main();
    g_loop_running = false;
    return g_exit_status;
}

// Posted at high priority, so the quit runs ahead of pending default-priority tasks. The status
// travels inside the pointer. Posted before the loop runs, it still works: quit_main_loop(3)
// followed by run_main_loop stores 3, quits and returns 3.
void quit_main_loop(int status) {
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer p) -> gboolean {
            g_exit_status = static_cast<int>(reinterpret_cast<std::intptr_t>(p));
            if (gtk_main_level() > 0) gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        reinterpret_cast<gpointer>(static_cast<std::intptr_t>(status)), nullptr);
}

// Drains all pending events, then checks done(), sleeping 2 ms between rounds; returns false once
// the limit has passed. done() is checked at least once even with a zero limit, and a 100 ms limit
// allows about 50 rounds.
bool pump_main_loop(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        g_usleep(2000);
    }
}

// The lookup is replaced on every call, but the scheme is registered with the default context only
// once. It is marked secure and CORS-enabled, so pages served from it may call one another.
void register_app_scheme(SchemeLookup lookup) {
    g_scheme_lookup = std::move(lookup);
    if (g_scheme_registered) return;
    g_scheme_registered = true;
    WebKitWebContext* ctx = webkit_web_context_get_default();
    std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), on_scheme_request, nullptr, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

void set_page_request_handler(PageRequestHandler handler) { g_request_handler = std::move(handler); }

// The entry is erased before it is finished, so a repeated call with the same id does nothing.
void reply_to_page(std::uint64_t reply_id, bool ok, const std::string& error_text) {
    auto it = g_replies.find(reply_id);
    if (it == g_replies.end()) return;
    PendingReply p = it->second;
    g_replies.erase(it);
    finish_reply(p, ok, error_text);
}

// Fails on a duplicate label. The label is published in g_labels and g_windows only once every
// step has succeeded.
core::Status create_web_window(const WebWindowOptions& o) {
    if (find(o.label)) return core::fail("窗口已存在。");
    auto rec = std::make_unique<WindowRec>();
    rec->label = o.label;

    g_autoptr(WebKitUserContentManager) ucm = webkit_user_content_manager_new();
    // The channel script runs only in the top frame, in the isolated world; the page API runs in
    // the page's world. Both are injected at document start, before page scripts run.
    if (o.page_api) {
        g_autoptr(WebKitUserScript) channel = webkit_user_script_new_for_world(
            kHostChannelScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
            kChannelWorld, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, channel);
        g_autoptr(WebKitUserScript) api = webkit_user_script_new(kPageApiScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                       nullptr);
        webkit_user_content_manager_add_script(ucm, api);
    }
    if (!o.main_frame_script.empty()) {
        g_autoptr(WebKitUserScript) s = webkit_user_script_new(o.main_frame_script.c_str(),
                                                     WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, s);
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), o.width, o.height);
    if (o.min_width > 0 || o.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = o.min_width;
        hints.min_height = o.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(GTK_WINDOW(window), o.decorations);
    if (o.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
        gtk_widget_set_app_paintable(window, TRUE);
    }

    note_content_process_launch(o.label);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
    rec->window = window;
    rec->view = WEBKIT_WEB_VIEW(view);
    if (o.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(rec->view, &clear);
    }
    if (o.page_api) {
        // The view is passed as user data so on_script_message can find the window the message
        // came from.
        g_signal_connect(ucm, "script-message-with-reply-received::morvel", G_CALLBACK(on_script_message), view);
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kChannelName,
                                                                                    kChannelWorld)) {
            // The delete and destroy handlers are not yet connected here, so the record is freed
            // only by its unique_ptr going out of scope.
            gtk_widget_destroy(window);
            return core::fail("无法建立页面通道。");
        }
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    // The platform's quit accelerator, taken before the page sees the key: the same quit request
    // as the tray's "quit", so that the program can be quit without a tray too.
    g_autoptr(GtkAccelGroup) accelerators = gtk_accel_group_new();
    gtk_accel_group_connect(accelerators, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
                            g_cclosure_new(G_CALLBACK(on_quit_accelerator), nullptr, nullptr));
    gtk_window_add_accel_group(GTK_WINDOW(window), accelerators);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), rec.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), rec.get());
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);

    std::string url = std::string(kAppScheme) + "://" + std::string(kAppHost) + "/" + o.url;
    webkit_web_view_load_uri(rec->view, url.c_str());
    {
        std::lock_guard lock(g_labels_mutex);
        g_labels.insert(o.label);
    }
    g_windows[o.label] = std::move(rec);
    return {};
}

bool web_window_exists(const std::string& label) {
    std::lock_guard lock(g_labels_mutex);
    return g_labels.count(label) > 0;
}

// Fire-and-forget: the result and any script error are discarded; only an unknown label fails.
core::Status evaluate_script(const std::string& label, const std::string& script) {
    WindowRec* rec = find(label);
    if (!rec) return core::fail("界面不可用。");
    webkit_web_view_evaluate_javascript(rec->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return {};
}

// With an unknown label, done runs at once with the failure. Otherwise it runs later from
// on_eval_done on the main loop.
void evaluate_script_for_result(const std::string& label, const std::string& script,
                                std::function<void(core::Result<std::string>)> done) {
    WindowRec* rec = find(label);
    if (!rec) {
        done(core::fail("界面不可用。"));
        return;
    }
    auto* job = new EvalJob{std::move(done)};
    webkit_web_view_evaluate_javascript(rec->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, on_eval_done, job);
}

bool window_unminimize(const std::string& label) {
    WindowRec* rec = find(label);
    if (!rec) return false;
    gtk_window_deiconify(GTK_WINDOW(rec->window));
    return true;
}

bool window_show(const std::string& label) {
    WindowRec* rec = find(label);
    if (!rec) return false;
    gtk_widget_show(rec->window);
    return true;
}

bool window_focus(const std::string& label) {
    WindowRec* rec = find(label);
    if (!rec) return false;
    gtk_window_present_with_time(GTK_WINDOW(rec->window), GDK_CURRENT_TIME);
    return true;
}

bool window_hide(const std::string& label) {
    WindowRec* rec = find(label);
    if (!rec) return false;
    gtk_widget_hide(rec->window);
    return true;
}

bool window_minimize(const std::string& label) {
    WindowRec* rec = find(label);
    if (!rec) return false;
    // Iconified before it is mapped, the window is mapped straight into the minimised state.
    gtk_window_iconify(GTK_WINDOW(rec->window));
    if (!gtk_widget_get_visible(rec->window)) gtk_widget_show(rec->window);
    return true;
}

bool window_toggle_maximize(const std::string& label) {
    WindowRec* rec = find(label);
    if (!rec) return false;
    if (gtk_window_is_maximized(GTK_WINDOW(rec->window)))
        gtk_window_unmaximize(GTK_WINDOW(rec->window));
    else
        gtk_window_maximize(GTK_WINDOW(rec->window));
    return true;
}

// Starts a move with button 1 at the pointer's current root coordinates. Returns false when the
// window is not realized or the seat has no pointer.
bool window_start_drag(const std::string& label) {
    WindowRec* rec = find(label);
    if (!rec || !gtk_widget_get_realized(rec->window)) return false;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(rec->window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return false;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(rec->window), 1, x, y, GDK_CURRENT_TIME);
    return true;
}

// nullopt for an unknown label; false while the window has no GdkWindow, that is, before it is
// realized.
std::optional<bool> window_is_minimized(const std::string& label) {
    WindowRec* rec = find(label);
    if (!rec) return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(rec->window);
    if (!gdk) return false;
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

std::optional<bool> window_is_visible(const std::string& label) {
    WindowRec* rec = find(label);
    if (!rec) return std::nullopt;
    return gtk_widget_get_visible(rec->window) != FALSE;
}

// Empty before the view has a URI.
std::optional<std::string> window_url(const std::string& label) {
    WindowRec* rec = find(label);
    if (!rec) return std::nullopt;
    const char* uri = webkit_web_view_get_uri(rec->view);
    return std::string(uri ? uri : "");
}

bool window_set_size(const std::string& label, int width, int height) {
    WindowRec* rec = find(label);
    if (!rec) return false;
    gtk_window_resize(GTK_WINDOW(rec->window), width, height);
    return true;
}

// Frame extents come in logical units and are scaled to device pixels: a frame at (100, 50) on a
// scale-2 screen gives (200, 100). nullopt while the window is unrealized.
std::optional<std::pair<int, int>> window_outer_position(const std::string& label) {
    WindowRec* rec = find(label);
    if (!rec) return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(rec->window);
    if (!gdk) return std::nullopt;
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    const int scale = gdk_window_get_scale_factor(gdk);
    return std::make_pair(frame.x * scale, frame.y * scale);
}

namespace {
// A depth-first search through the container children that stops at the first web view found.
bool holds_web_view(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return true;
    if (!GTK_IS_CONTAINER(widget)) return false;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    bool found = false;
    for (GList* child = children; child && !found; child = child->next) found = holds_web_view(GTK_WIDGET(child->data));
    g_list_free(children);
    return found;
}
}  // namespace

std::size_t web_window_count() {
    // Every top-level window that holds a web view, whoever made it (the payment window too), so
    // that a stray one is counted as well.
    std::size_t count = 0;
    GList* windows = gtk_window_list_toplevels();
    for (GList* window = windows; window; window = window->next) count += holds_web_view(GTK_WIDGET(window->data));
    g_list_free(windows);
    return count;
}

// Reads the whole root window at its full size. The pixbuf is released before the result is
// decided, and the GError is freed after its message is copied.
core::Status capture_screen_png(const std::string& path) {
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen) return core::fail("no screen to capture");
    GdkWindow* root = gdk_screen_get_root_window(screen);
    GdkPixbuf* pixels =
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (!pixels) return core::fail("the screen could not be read");
    GError* error = nullptr;
    const gboolean saved = gdk_pixbuf_save(pixels, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixels);
    if (saved) return {};
    std::string text = error ? error->message : "the screenshot could not be written";
    if (error) g_error_free(error);
    return core::fail(text);
}

// Destroying the window runs on_destroy, which forgets the record; the close handler is not asked.
// An unknown label does nothing.
void destroy_web_window(const std::string& label) {
    WindowRec* rec = find(label);
    if (rec) gtk_widget_destroy(rec->window);
}

void set_close_request_handler(CloseRequestHandler handler) { g_close_handler = std::move(handler); }

void set_exit_request_handler(ExitRequestHandler handler) { g_exit_request_handler = std::move(handler); }

namespace native {

// nullptr for an unknown label. GTK owns the returned widget, which lives only until the window is
// destroyed.
GtkWidget* web_window_toplevel(const std::string& label) {
    WindowRec* rec = find(label);
    return rec ? rec->window : nullptr;
}

WebKitWebView* web_window_view(const std::string& label) {
    WindowRec* rec = find(label);
    return rec ? rec->view : nullptr;
}

}  // namespace native

}  // namespace platform
