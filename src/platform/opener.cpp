#include "platform/opener.hpp"

#include <unistd.h>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace platform {
namespace {

// What the user reads when the launch itself failed; GIO's own text is English.
std::string launch_failure(const std::string& target, const GError* error) {
    std::string reason = "系统未能启动打开它的程序。";
    if (error && error->domain == G_IO_ERROR) {
        if (error->code == G_IO_ERROR_NOT_FOUND) reason = "文件或文件夹不存在。";
        else if (error->code == G_IO_ERROR_NOT_SUPPORTED) reason = "系统中没有可以打开它的程序。";
        else if (error->code == G_IO_ERROR_PERMISSION_DENIED) reason = "没有权限。";
    } else if (error && error->domain == G_SPAWN_ERROR) {
        reason = "系统未能启动打开它的程序（默认程序无法运行）。";
    }
    return "无法打开 " + target + "：" + reason;
}

// The handler's process leaves this program's session and process group, so nothing sent to
// the program's group (a terminal's Ctrl+C, a stop of the group) reaches it.
void leave_session(gpointer) { ::setsid(); }

}  // namespace

core::Status open_with_default_handler(const std::string& target) {
    if (target.empty()) return core::fail("无法打开：目标为空。");
    // An address keeps its scheme; anything else is a path of this machine.
    const bool is_address = g_uri_peek_scheme(target.c_str()) != nullptr;
    GFile* file = is_address ? g_file_new_for_uri(target.c_str()) : g_file_new_for_path(target.c_str());
    g_autofree gchar* uri = g_file_get_uri(file);

    GError* error = nullptr;
    GAppInfo* handler = nullptr;
    if (is_address) {
        g_autofree gchar* scheme = g_uri_parse_scheme(target.c_str());
        if (scheme) handler = g_app_info_get_default_for_uri_scheme(scheme);
    }
    // A file or folder (and an address whose scheme has no handler of its own): by its type.
    if (!handler) handler = g_file_query_default_handler(file, nullptr, &error);
    g_object_unref(file);
    if (!handler) {
        std::string text = launch_failure(target, error);
        if (error) g_error_free(error);
        return core::fail(text);
    }

    GList uris{};
    uris.data = uri;
    gboolean launched = FALSE;
    // The launch does not wait for the handler: GLib starts it through an intermediate child that
    // exits at once, so it is never this program's child and nothing here limits its life.
    if (G_IS_DESKTOP_APP_INFO(handler)) {
        launched = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(handler), &uris, nullptr,
                                                             G_SPAWN_SEARCH_PATH, leave_session, nullptr, nullptr,
                                                             nullptr, &error);
    } else {
        launched = g_app_info_launch_uris(handler, &uris, nullptr, &error);
    }
    g_object_unref(handler);
    if (!launched) {
        std::string text = launch_failure(target, error);
        if (error) g_error_free(error);
        return core::fail(text);
    }
    return {};
}

}  // namespace platform
