// The floor of the start-up and idle benchmarks: a plain WebKitGTK window of the same size that
// loads one local page, with nothing else around it.
//   bare_webview <page> [--tell-every MS]
// With --tell-every it also hands the page one short script every MS milliseconds that delivers
// three messages, as the program tells its pages whether their applications run: the floor of a
// page that is told something periodically. The script has the shape of the program's and does
// nothing here (the page has no host).
#include <cstdlib>
#include <cstring>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kTellScript =
    R"(window.__MORVEL_HOST__&&[["brisant:host-message",{"type":"runtime-state","running":false,"completed":false}],)"
    R"(["tamblin:host-message",{"type":"runtime-state","running":false,"completed":false}],)"
    R"(["ostrel:host-message",{"type":"runtime-state","running":false,"completed":false}]])"
    R"(.forEach(function(m){window.__MORVEL_HOST__.__deliver(m[0],m[1])}))";

gboolean tell(gpointer view) {
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), kTellScript, -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    long tell_every_ms = 0;
    if (argc == 4 && std::strcmp(argv[2], "--tell-every") == 0) {
        char* end = nullptr;
        tell_every_ms = std::strtol(argv[3], &end, 10);
        if (*end != '\0' || tell_every_ms <= 0) return 64;
    } else if (argc != 2) {
        return 64;
    }
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare WebView");
    gtk_window_set_default_size(GTK_WINDOW(window), 460, 640);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_autofree char* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    gtk_widget_show_all(window);
    if (tell_every_ms > 0) g_timeout_add(static_cast<guint>(tell_every_ms), tell, view);
    gtk_main();
    return 0;
}
