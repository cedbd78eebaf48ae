/*
 * Keeps a main-thread map from each label to its open payment window, a GTK toplevel whose only
 * child is a WebKit view. Opening first closes any window of that label, then builds the view with
 * an optional document-start script limited to the application's scheme root, connects the
 * navigation policy, the load-failure page and the destroy handler, records the window and loads
 * the page. The queries reach the view through the map; a window closed by the user removes its
 * own entry in its destroy handler.
 */
#include "platform/payment_window.hpp"

#include <map>
#include <memory>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/content_process.hpp"
#include "platform/webview.hpp"

namespace platform {
namespace {

// UI-thread state: the open payment windows by label.
std::map<std::string, GtkWidget*> g_payment_windows;

std::string lower_scheme(const char* uri) {
    std::string out;
    if (!uri) return out;
    for (const char* p = uri; *p && *p != ':'; ++p) out.push_back(static_cast<char>(g_ascii_tolower(*p)));
    return out;
}

// The embedded page and the provider's web pages may load in the window; nothing opens a new one.
gboolean on_payment_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // Ignoring the request and returning TRUE marks it handled, so no second window is created.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Other decision types, such as responses, return FALSE and keep WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* request =
        webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
    const std::string scheme = lower_scheme(webkit_uri_request_get_uri(request));
    // FALSE lets the navigation go ahead; any other scheme (mailto, file, a custom link) is
    // ignored below.
    if (scheme == kAppScheme || scheme == "http" || scheme == "https" || scheme == "about") return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The page shown in place of the engine's own (English) error page when the provider's page
// cannot be loaded: the window belongs to a Chinese program.
constexpr const char* kUnreachablePage =
    "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>无法打开付款页面</title>"
    "<style>body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "font-family:-apple-system,'PingFang SC','Noto Sans CJK SC',sans-serif;background:#f5f6f8;color:#1f2329}"
    ".card{max-width:520px;margin:24px;padding:28px 32px;border-radius:18px;background:#fff;"
    "box-shadow:0 8px 30px rgba(0,0,0,.08);text-align:center;line-height:1.7}"
    "h1{font-size:18px;margin:0 0 8px}p{margin:0;font-size:14px;color:#646a73}</style></head>"
    "<body><div class=\"card\"><h1>无法打开付款页面</h1>"
    "<p>暂时无法连接付款服务器，请检查网络后关闭此窗口，再重新发起充值。</p></div></body></html>";

// A provider page that cannot be reached shows the Chinese page above. A load that was only
// stopped (a new navigation, a download) is no failure to show.
gboolean on_payment_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    // Returning FALSE here leaves these loads to WebKit's default handling, so no error page
    // replaces them.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return FALSE;
    // The failed uri becomes the page's address, so payment_window_uri still reports the
    // provider's address.
    webkit_web_view_load_alternate_html(view, kUnreachablePage, uri, nullptr);
    return TRUE;
}

// Searches by value because only the widget is known here; each window appears at most once, since
// opening always closes the label's previous window first.
void on_payment_destroy(GtkWidget* window, gpointer) {
    for (auto it = g_payment_windows.begin(); it != g_payment_windows.end(); ++it) {
        if (it->second == window) {
            g_payment_windows.erase(it);
            return;
        }
    }
}

WebKitWebView* view_of(const std::string& label) {
    auto it = g_payment_windows.find(label);
    if (it == g_payment_windows.end()) return nullptr;
    // The child is the web view added in open_payment_window.
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->second));
    return child ? WEBKIT_WEB_VIEW(child) : nullptr;
}

}  // namespace

core::Status open_payment_window(const PaymentWindowSpec& spec) {
    // Runs before validation, so even an invalid spec closes the existing window.
    close_payment_window(spec.label);
    if (spec.page.empty() || spec.width <= 0 || spec.height <= 0) return core::fail("付款窗口参数无效。");

    const std::string root = std::string(kAppScheme) + "://" + std::string(kAppHost) + "/";
    // g_autoptr drops this function's reference at scope end; the view keeps its own.
    g_autoptr(WebKitUserContentManager) ucm = webkit_user_content_manager_new();
    if (!spec.init_script.empty()) {
        // Only the embedded page gets the hand-over record, never the provider's pages.
        const std::string pattern = root + "*";
        const char* allow[] = {pattern.c_str(), nullptr};
        g_autoptr(WebKitUserScript) script = webkit_user_script_new(spec.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(ucm, script);
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) {
        return core::fail("无法创建付款窗口。");
    }
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    note_content_process_launch(spec.label);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_payment_policy), nullptr);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_payment_load_failed), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(on_payment_destroy), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_payment_windows[spec.label] = window;
    const std::string uri = root + spec.page;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    return {};
}

bool payment_window_open(const std::string& label) { return g_payment_windows.count(label) > 0; }

std::optional<std::string> payment_window_uri(const std::string& label) {
    WebKitWebView* view = view_of(label);
    if (!view) return std::nullopt;
    const char* uri = webkit_web_view_get_uri(view);
    // An open window with no address yet gives an empty string, not nullopt, so "open" and
    // "missing" stay distinct.
    return std::string(uri ? uri : "");
}

std::optional<std::string> payment_window_title(const std::string& label) {
    WebKitWebView* view = view_of(label);
    if (!view) return std::nullopt;
    const char* title = webkit_web_view_get_title(view);
    return std::string(title ? title : "");
}

void close_payment_window(const std::string& label) {
    auto it = g_payment_windows.find(label);
    if (it == g_payment_windows.end()) return;
    GtkWidget* window = it->second;
    // The entry is erased before destroying: the destroy handler runs during gtk_widget_destroy
    // and would otherwise erase it too, leaving `it` dangling.
    g_payment_windows.erase(it);
    gtk_widget_destroy(window);
}

}  // namespace platform
