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
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* request =
        webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
    const std::string scheme = lower_scheme(webkit_uri_request_get_uri(request));
    if (scheme == kAppScheme || scheme == "http" || scheme == "https" || scheme == "about") return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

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
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->second));
    return child ? WEBKIT_WEB_VIEW(child) : nullptr;
}

}  // namespace

core::Status open_payment_window(const PaymentWindowSpec& spec) {
    close_payment_window(spec.label);
    if (spec.page.empty() || spec.width <= 0 || spec.height <= 0) return core::fail("付款窗口参数无效。");

    const std::string root = std::string(kAppScheme) + "://" + std::string(kAppHost) + "/";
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
    return std::string(uri ? uri : "");
}

void close_payment_window(const std::string& label) {
    auto it = g_payment_windows.find(label);
    if (it == g_payment_windows.end()) return;
    GtkWidget* window = it->second;
    g_payment_windows.erase(it);
    gtk_widget_destroy(window);
}

}  // namespace platform
