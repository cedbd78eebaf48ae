#include "platform/tray.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#if MORVEL_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif
#undef Status  // Xlib's macro would rename core::Status

namespace platform {
namespace {

// GtkStatusIcon is the XEmbed tray icon; GTK marks it deprecated, yet it is the one way to dock
// into an XEmbed system tray.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

constexpr int kIconSize = 64;
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kIndicatorId = "top.quenvar.morvelpro";
constexpr const char* kIndicatorIcon = "morvelpro-tray";

struct Tray {
    TrayOptions options;
    GtkWidget* menu = nullptr;
    GdkPixbuf* pixbuf = nullptr;
    GtkStatusIcon* status_icon = nullptr;
    bool xembed_shown = false;
    bool sni_shown = false;
    guint pending_menu = 0;  // single click waiting to see whether a second one follows
#if MORVEL_HAVE_APPINDICATOR
    AppIndicator* indicator = nullptr;
#endif
};

Tray* g_tray = nullptr;  // main thread; lives for the process
std::atomic<bool> g_shown{false};
bool g_noted = false;  // main thread: the missing icon was told since it was last shown

// Said once for each time the program runs without its icon: no reason to stop it, yet a user
// who closed the window must learn why no icon brings it back.
void note_no_icon(const char* why) {
    if (g_noted) return;
    g_noted = true;
    std::cerr << "morvelpro: " << why << "; the program runs without its tray icon "
                 "(closing the window minimises it until a tray appears)\n";
}

void update_shown() {
    bool shown = g_tray->xembed_shown || g_tray->sni_shown;
    if (g_shown.exchange(shown) == shown) return;
    if (shown)
        g_noted = false;
    else
        note_no_icon("the system tray has gone");
    if (g_tray->options.on_shown_changed) g_tray->options.on_shown_changed(shown);
}

// The application's icon: a rounded tile with the product's initial, drawn once. It is also the
// default icon of every window.
GdkPixbuf* draw_icon() {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kIconSize, kIconSize);
    cairo_t* cr = cairo_create(surface);
    const double r = 14, s = kIconSize;
    cairo_new_sub_path(cr);
    cairo_arc(cr, s - r, r, r, -M_PI / 2, 0);
    cairo_arc(cr, s - r, s - r, r, 0, M_PI / 2);
    cairo_arc(cr, r, s - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_pattern_t* fill = cairo_pattern_create_linear(0, 0, s, s);
    cairo_pattern_add_color_stop_rgb(fill, 0, 0.04, 0.52, 1.0);
    cairo_pattern_add_color_stop_rgb(fill, 1, 0.0, 0.38, 0.78);
    cairo_set_source(cr, fill);
    cairo_fill(cr);
    cairo_pattern_destroy(fill);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 40);
    cairo_text_extents_t ext;
    cairo_text_extents(cr, "M", &ext);
    cairo_move_to(cr, (s - ext.width) / 2 - ext.x_bearing, (s - ext.height) / 2 - ext.y_bearing);
    cairo_show_text(cr, "M");
    cairo_destroy(cr);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, kIconSize, kIconSize);
    cairo_surface_destroy(surface);
    return pixbuf;
}

GtkWidget* build_menu(const TrayOptions& options) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : options.items) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
        g_object_set_data_full(G_OBJECT(entry), "morvel-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer) {
                             const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(self), "morvel-id"));
                             if (g_tray && g_tray->options.on_menu && id) g_tray->options.on_menu(id);
                         }),
                         nullptr);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    g_object_ref_sink(menu);
    return menu;
}

void popup_menu(guint button, guint32 time) {
    gtk_menu_popup(GTK_MENU(g_tray->menu), nullptr, nullptr, gtk_status_icon_position_menu, g_tray->status_icon,
                   button, time);
}

// Every button alike: a double click reveals, a single click opens the menu. The menu of a first
// press opens only once it is clear that no second press makes it a double click, since the
// menu's grab would swallow that second press.
gboolean on_icon_press(GtkStatusIcon*, GdkEventButton* event, gpointer) {
    if (event->type == GDK_2BUTTON_PRESS) {
        if (g_tray->pending_menu) g_source_remove(g_tray->pending_menu);
        g_tray->pending_menu = 0;
        if (g_tray->options.on_double_click) g_tray->options.on_double_click();
        return TRUE;
    }
    if (event->type != GDK_BUTTON_PRESS) return TRUE;  // the third press of a triple click
    if (g_tray->pending_menu) return TRUE;
    gint wait = 400;
    g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &wait, nullptr);
    g_tray->pending_menu = g_timeout_add(static_cast<guint>(wait), +[](gpointer) -> gboolean {
        g_tray->pending_menu = 0;
        popup_menu(0, gtk_get_current_event_time());
        return G_SOURCE_REMOVE;
    }, nullptr);
    return TRUE;
}

void create_status_icon() {
    g_tray->status_icon = gtk_status_icon_new_from_pixbuf(g_tray->pixbuf);
    gtk_status_icon_set_tooltip_text(g_tray->status_icon, g_tray->options.tooltip.c_str());
    g_signal_connect(g_tray->status_icon, "button-press-event", G_CALLBACK(on_icon_press), nullptr);
    g_signal_connect(g_tray->status_icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint button, guint time, gpointer) {
                         popup_menu(button, time);
                     }),
                     nullptr);
    g_signal_connect(g_tray->status_icon, "notify::embedded", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) {
                         g_tray->xembed_shown = gtk_status_icon_is_embedded(g_tray->status_icon) &&
                                                gtk_status_icon_get_visible(g_tray->status_icon);
                         update_shown();
                     }),
                     nullptr);
}

bool xembed_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* xdisplay = gdk_x11_display_get_xdisplay(display);
    std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay));
    Atom selection = XInternAtom(xdisplay, name.c_str(), False);
    return XGetSelectionOwner(xdisplay, selection) != None;
}

// Only a session bus that is really there is asked: GLib would otherwise try to start one.
bool session_bus_configured() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

#if MORVEL_HAVE_APPINDICATOR
// An indicator that never makes an XEmbed icon of its own when the status-notifier host goes:
// this file's status icon takes over then, so there is never a second icon.
struct OwnIndicator {
    AppIndicator parent;
};
struct OwnIndicatorClass {
    AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(OwnIndicator, own_indicator, APP_INDICATOR_TYPE)
void own_indicator_class_init(OwnIndicatorClass* klass) {
    APP_INDICATOR_CLASS(klass)->fallback = nullptr;
    APP_INDICATOR_CLASS(klass)->unfallback = nullptr;
}
void own_indicator_init(OwnIndicator*) {}

// The indicator names its icon; the drawn icon is saved where it can look it up.
std::string indicator_icon_dir() {
    std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / "morvelpro-icons";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    (void)gdk_pixbuf_save(g_tray->pixbuf, (dir / (std::string(kIndicatorIcon) + ".png")).c_str(), "png", nullptr,
                          nullptr);
    return dir.string();
}

void start_indicator() {
    if (g_tray->indicator) return;
    g_tray->indicator = APP_INDICATOR(g_object_new(own_indicator_get_type(), "id", kIndicatorId, "category",
                                                   "ApplicationStatus", "icon-theme-path",
                                                   indicator_icon_dir().c_str(), "icon-name", kIndicatorIcon,
                                                   nullptr));
    app_indicator_set_title(g_tray->indicator, g_tray->options.tooltip.c_str());
    app_indicator_set_menu(g_tray->indicator, GTK_MENU(g_tray->menu));
    // A status-notifier host has no double click; its secondary activation (a middle click)
    // opens the first item instead.
    GList* children = gtk_container_get_children(GTK_CONTAINER(g_tray->menu));
    if (children) app_indicator_set_secondary_activate_target(g_tray->indicator, GTK_WIDGET(children->data));
    g_list_free(children);
    g_signal_connect(g_tray->indicator, "connection-changed", G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer) {
                         g_tray->sni_shown = connected;
                         // Only one icon at a time: the XEmbed one steps back while the host shows this one.
                         gtk_status_icon_set_visible(g_tray->status_icon, !connected);
                         update_shown();
                     }),
                     nullptr);
    app_indicator_set_status(g_tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
}

void stop_indicator() {
    if (!g_tray->indicator) return;
    g_object_unref(g_tray->indicator);
    g_tray->indicator = nullptr;
    g_tray->sni_shown = false;
    gtk_status_icon_set_visible(g_tray->status_icon, TRUE);
    update_shown();
}

void watch_status_notifier_host() {
    if (!session_bus_configured()) return;
    g_bus_watch_name(
        G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer) { start_indicator(); },
        +[](GDBusConnection*, const gchar*, gpointer) {
            stop_indicator();
            if (!xembed_tray_present()) note_no_icon("no system tray is running");
        },
        nullptr, nullptr);
}
#else
void watch_status_notifier_host() {}
#endif

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

core::Status create_tray_icon(const TrayOptions& options) {
    if (g_tray) return core::fail("托盘图标已存在。");
    g_tray = new Tray;
    g_tray->options = options;
    g_tray->pixbuf = draw_icon();
    if (!g_tray->pixbuf) return core::fail("无法创建托盘图标。");
    gtk_window_set_default_icon(g_tray->pixbuf);
    g_tray->menu = build_menu(options);
    create_status_icon();
    watch_status_notifier_host();
    // With a session bus, whether a status-notifier host runs is known only once the bus answers.
    if (!xembed_tray_present() && !session_bus_configured()) note_no_icon("no system tray is running");
    return {};
}

bool tray_icon_shown() { return g_shown.load(); }

}  // namespace platform
