#include "platform/material.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
// Xlib names a macro after a common word; nothing here uses it.
#undef Status

#include "core/paths.hpp"
#include "core/runlog.hpp"
#include "core/timefmt.hpp"
#include "platform/content_process.hpp"
#include "platform/webview_native.hpp"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// The control-point offset of a quarter circle of radius 26.
constexpr double kCornerRadius = 26;
constexpr double kCornerControl = 14.3594035;
// Pages reload at most this often after their content process died.
constexpr auto kReloadSpacing = std::chrono::milliseconds(2000);

// A window stays out of sight (mapped, so its page renders, but with an empty shape) until its
// page says a module page is on screen, or this long after it was first mapped.
constexpr guint kVeilLimitSeconds = 10;
constexpr const char* kShownMessage = "morvelShown";

constexpr const char* kMaterialKey = "morvel-material";
constexpr const char* kCrashLine = " WKWebView content process terminated; reloading saved account UI\n";

// The fill behind the page: a dark HUD-like tint. A compositor blends the translucent one with
// the desktop; a plain X server shows colours as drawn (alpha ignored), so there it gets the
// tint as it would look over an average desktop, never the black of an unblended dark alpha.
constexpr double kFillComposited[4] = {0.11, 0.11, 0.12, 0.82};
constexpr double kFillPlain[4] = {0.18, 0.18, 0.19, 1.0};

// The material of one window; it lives on the toplevel (as object data) and goes with it.
struct MorvelMaterial {
    std::string label;
    GtkWidget* window = nullptr;     // not owned: the material is the window's
    WebKitWebView* view = nullptr;   // not owned; nullptr when the window has none
    gulong draw_handler = 0;
    // The size (logical points) and scale the current shape was built for; 0 before the first.
    int shaped_width = 0;
    int shaped_height = 0;
    int shaped_scale = 0;
    bool shape_veiled = false;  // the shape set last is the empty one
    std::optional<Clock::time_point> last_reload;
    guint pending_reload = 0;
    // Until the page is first on screen the window shows nothing at all, neither the bare fill nor
    // a frame without the page; the veil goes for good once it is lifted.
    bool veiled = true;
    guint veil_limit = 0;
    WebKitUserContentManager* content = nullptr;  // not owned: the web view's
    gulong shown_handler = 0;
};

MorvelMaterial* material_of(GtkWidget* window) {
    return static_cast<MorvelMaterial*>(g_object_get_data(G_OBJECT(window), kMaterialKey));
}

void forget_sources(MorvelMaterial* m) {
    if (m->pending_reload) g_source_remove(m->pending_reload);
    m->pending_reload = 0;
    if (m->veil_limit) g_source_remove(m->veil_limit);
    m->veil_limit = 0;
    if (m->content && m->shown_handler) g_signal_handler_disconnect(m->content, m->shown_handler);
    m->shown_handler = 0;
    m->content = nullptr;
}

void free_material(gpointer p) {
    auto* m = static_cast<MorvelMaterial*>(p);
    forget_sources(m);
    delete m;
}

void trace_path(cairo_t* cr, const std::vector<ShapeStep>& steps) {
    cairo_new_path(cr);
    for (const auto& s : steps) {
        switch (s.kind) {
            case ShapeStep::Move: cairo_move_to(cr, s.x, s.y); break;
            case ShapeStep::Line: cairo_line_to(cr, s.x, s.y); break;
            case ShapeStep::Curve: cairo_curve_to(cr, s.c1x, s.c1y, s.c2x, s.c2y, s.x, s.y); break;
        }
    }
    cairo_close_path(cr);
}

// The outline as X rectangles of whole device pixels (a pixel belongs to the shape when its
// centre lies inside the outline); rows with the same runs share one band.
std::vector<XRectangle> shape_rectangles(int width, int height, int scale) {
    std::vector<XRectangle> rects;
    const int pw = width * scale;
    const int ph = height * scale;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, pw, ph);
    cairo_t* cr = cairo_create(surface);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_scale(cr, scale, scale);
    trace_path(cr, window_shape_path(true, width, height));
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);

    std::vector<std::pair<int, int>> band;  // runs of the current band: [start, end)
    std::size_t band_first = 0;             // index in rects of the band's first rectangle
    for (int y = 0; y < ph; ++y) {
        std::vector<std::pair<int, int>> runs;
        const unsigned char* row = data + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < pw;) {
            if (!row[x]) {
                ++x;
                continue;
            }
            int start = x;
            while (x < pw && row[x]) ++x;
            runs.emplace_back(start, x);
        }
        if (y > 0 && runs == band) {
            for (std::size_t i = band_first; i < rects.size(); ++i) ++rects[i].height;
            continue;
        }
        band = runs;
        band_first = rects.size();
        for (const auto& [start, end] : runs)
            rects.push_back(XRectangle{static_cast<short>(start), static_cast<short>(y),
                                       static_cast<unsigned short>(end - start), 1});
    }
    cairo_surface_destroy(surface);
    return rects;
}

Display* x_display_of(GdkWindow* gdk) {
    GdkDisplay* display = gdk_window_get_display(gdk);
    if (!GDK_IS_X11_DISPLAY(display)) return nullptr;
    int event_base = 0, error_base = 0;
    Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    if (!XShapeQueryExtension(dpy, &event_base, &error_base)) return nullptr;
    return dpy;
}

// Builds the outline for the window's current size and scale and sets it as the X window's
// bounding and input shape, so outside it the desktop shows and clicks reach what lies below.
void update_shape(MorvelMaterial* m) {
    GdkWindow* gdk = gtk_widget_get_window(m->window);
    if (!gdk || !gtk_widget_get_realized(m->window)) return;
    const int width = gtk_widget_get_allocated_width(m->window);
    const int height = gtk_widget_get_allocated_height(m->window);
    const int scale = gtk_widget_get_scale_factor(m->window);
    if (width <= 1 || height <= 1) return;  // not laid out yet
    if (width == m->shaped_width && height == m->shaped_height && scale == m->shaped_scale &&
        m->shape_veiled == m->veiled)
        return;
    Display* dpy = x_display_of(gdk);
    if (!dpy) return;

    std::vector<XRectangle> rects;  // veiled: an empty shape, nothing of the window shows
    if (!m->veiled) rects = shape_rectangles(width, height, scale);
    GdkDisplay* display = gdk_window_get_display(gdk);
    gdk_x11_display_error_trap_push(display);
    const Window xid = GDK_WINDOW_XID(gdk);
    XShapeCombineRectangles(dpy, xid, ShapeBounding, 0, 0, rects.data(), static_cast<int>(rects.size()), ShapeSet,
                            Unsorted);
    XShapeCombineRectangles(dpy, xid, ShapeInput, 0, 0, rects.data(), static_cast<int>(rects.size()), ShapeSet,
                            Unsorted);
    if (gdk_x11_display_error_trap_pop(display) != 0) return;
    m->shaped_width = width;
    m->shaped_height = height;
    m->shaped_scale = scale;
    m->shape_veiled = m->veiled;
    gtk_widget_queue_draw(m->window);
}

void lift_veil(MorvelMaterial* m) {
    if (!m->veiled) return;
    m->veiled = false;
    if (m->veil_limit) g_source_remove(m->veil_limit);
    m->veil_limit = 0;
    update_shape(m);
}

gboolean veil_limit_reached(gpointer data) {
    auto* m = static_cast<MorvelMaterial*>(data);
    m->veil_limit = 0;
    lift_veil(m);
    return G_SOURCE_REMOVE;
}

// The shell page has shown a module page (its frame has been painted).
void on_page_shown(WebKitUserContentManager*, JSCValue*, gpointer data) { lift_veil(static_cast<MorvelMaterial*>(data)); }

void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) { update_shape(static_cast<MorvelMaterial*>(data)); }
// The toolkit resets the input shape whenever it realizes the window, after the window's own
// realize handlers ran; a mapped window is past that, so the shape is set again on every map.
void on_map(GtkWidget*, gpointer data) {
    auto* m = static_cast<MorvelMaterial*>(data);
    m->shaped_width = m->shaped_height = m->shaped_scale = 0;
    update_shape(m);
    if (m->veiled && !m->veil_limit && gtk_widget_get_mapped(m->window))
        m->veil_limit = g_timeout_add_seconds(kVeilLimitSeconds, veil_limit_reached, m);
}
void on_scale_changed(GObject*, GParamSpec*, gpointer data) { update_shape(static_cast<MorvelMaterial*>(data)); }
void on_composited_changed(GtkWidget* window, gpointer) { gtk_widget_queue_draw(window); }

// Paints the fill inside the outline (transparent outside it) before the toolkit draws the web
// view on top, so the page sits on the material and nothing shows black before it has painted.
gboolean on_draw(GtkWidget* window, cairo_t* cr, gpointer) {
    const double width = gtk_widget_get_allocated_width(window);
    const double height = gtk_widget_get_allocated_height(window);
    const double* fill = gdk_screen_is_composited(gtk_widget_get_screen(window)) ? kFillComposited : kFillPlain;
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    trace_path(cr, window_shape_path(true, width, height));
    cairo_set_source_rgba(cr, fill[0], fill[1], fill[2], fill[3]);
    cairo_fill(cr);
    cairo_restore(cr);
    return FALSE;  // the web view is drawn next
}

// The web view goes with the window; a reload still pending then has nothing left to reload.
void on_window_destroy(GtkWidget*, gpointer data) {
    auto* m = static_cast<MorvelMaterial*>(data);
    forget_sources(m);
    m->view = nullptr;
}

gboolean reload_now(gpointer data) {
    auto* m = static_cast<MorvelMaterial*>(data);
    m->pending_reload = 0;
    if (!m->view) return G_SOURCE_REMOVE;
    m->last_reload = Clock::now();
    note_content_process_launch(m->label);
    webkit_web_view_reload(m->view);
    return G_SOURCE_REMOVE;
}

// The page's content process died: note it in the run log and load the page again in the same
// window and web view, so the hosts (which keep the account and each module's state) fill the
// reloaded pages as before. Reloads are spaced at least 2 s apart; deaths while one is pending
// are covered by it.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* m = static_cast<MorvelMaterial*>(data);
    core::append_run_log(core::rfc3339_local(std::chrono::system_clock::now()) + kCrashLine);
    if (m->pending_reload) return;
    auto delay = std::chrono::milliseconds(0);
    if (m->last_reload) {
        auto due = *m->last_reload + kReloadSpacing;
        if (due > Clock::now()) delay = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
    }
    m->pending_reload = g_timeout_add(static_cast<guint>(delay.count()), reload_now, m);
}

// Main thread: the window's background as the toolkit keeps it (deprecated, but the only reader).
bool background_is_clear(GdkWindow* gdk) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    cairo_pattern_t* pattern = gdk_window_get_background_pattern(gdk);
    G_GNUC_END_IGNORE_DEPRECATIONS
    double r = 0, g = 0, b = 0, a = 1;
    return pattern && cairo_pattern_get_rgba(pattern, &r, &g, &b, &a) == CAIRO_STATUS_SUCCESS && a == 0;
}

void clear_background(GdkWindow* gdk) {
    const GdkRGBA clear{0, 0, 0, 0};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gdk, &clear);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

struct ShapeInfo {
    bool shaped = false;  // the X window has a shape of this kind
    std::vector<XRectangle> rects;
    bool has_extents(int width, int height) const {
        if (rects.empty()) return false;
        int left = rects[0].x, top = rects[0].y, right = left, bottom = top;
        for (const auto& r : rects) {
            left = std::min<int>(left, r.x);
            top = std::min<int>(top, r.y);
            right = std::max<int>(right, r.x + r.width);
            bottom = std::max<int>(bottom, r.y + r.height);
        }
        return left == 0 && top == 0 && right == width && bottom == height;
    }
    bool contains(int x, int y) const {
        for (const auto& r : rects)
            if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
        return false;
    }
};

ShapeInfo read_shape(Display* dpy, Window xid, int kind) {
    ShapeInfo info;
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(dpy, xid, kind, &count, &ordering);
    if (rects) {
        info.rects.assign(rects, rects + count);
        XFree(rects);
    }
    return info;
}

}  // namespace

double window_shape_step_x(double width) { return std::min(std::max(0.42 * width, 182.0), width - 104); }

std::vector<ShapeStep> window_shape_path(bool flipped, double w, double h) {
    const double r = kCornerRadius;
    const double k = kCornerControl;
    const double x0 = window_shape_step_x(w);
    std::vector<ShapeStep> p = {
        {ShapeStep::Move, 0, 0, 0, 0, r, 0},
        {ShapeStep::Line, 0, 0, 0, 0, x0, 0},
        {ShapeStep::Curve, x0 + 14, 0, x0 + 25, 8, x0 + 30, 18},
        {ShapeStep::Curve, x0 + 35, 28, x0 + 46, 36, x0 + 60, 36},
        {ShapeStep::Line, 0, 0, 0, 0, w - r, 36},
        {ShapeStep::Curve, w - r + k, 36, w, 62 - k, w, 62},
        {ShapeStep::Line, 0, 0, 0, 0, w, h - r},
        {ShapeStep::Curve, w, h - r + k, w - r + k, h, w - r, h},
        {ShapeStep::Line, 0, 0, 0, 0, r, h},
        {ShapeStep::Curve, r - k, h, 0, h - r + k, 0, h - r},
        {ShapeStep::Line, 0, 0, 0, 0, 0, r},
        {ShapeStep::Curve, 0, r - k, r - k, 0, r, 0},
    };
    if (!flipped) {
        for (auto& s : p) {
            s.y = h - s.y;
            if (s.kind == ShapeStep::Curve) {
                s.c1y = h - s.c1y;
                s.c2y = h - s.c2y;
            }
        }
    }
    return p;
}

core::Status morvel_install_material(const std::string& label) {
    GtkWidget* window = native::web_window_toplevel(label);
    if (!window) return core::fail("无法取得主窗口。");
    if (MorvelMaterial* existing = material_of(window)) {
        update_shape(existing);
        return {};
    }
    // A visual with an alpha channel can only be chosen before the window exists on the server.
    if (!gtk_widget_get_realized(window)) {
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
            gtk_widget_set_visual(window, rgba);
    }
    gtk_widget_set_app_paintable(window, TRUE);

    auto* m = new MorvelMaterial;
    m->label = label;
    m->window = window;
    m->view = native::web_window_view(label);
    g_object_set_data_full(G_OBJECT(window), kMaterialKey, m, free_material);

    if (m->view) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(m->view, &clear);
        g_signal_connect(m->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), m);
        m->content = webkit_web_view_get_user_content_manager(m->view);
        if (m->content && webkit_user_content_manager_register_script_message_handler(m->content, kShownMessage))
            m->shown_handler = g_signal_connect(m->content, "script-message-received::morvelShown",
                                                G_CALLBACK(on_page_shown), m);
    }
    // Without a page that could announce itself there is nothing to wait for.
    if (!m->shown_handler) m->veiled = false;
    m->draw_handler = g_signal_connect(window, "draw", G_CALLBACK(on_draw), m);
    g_signal_connect_after(window, "size-allocate", G_CALLBACK(on_size_allocate), m);
    g_signal_connect_after(window, "map", G_CALLBACK(on_map), m);
    g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale_changed), m);
    g_signal_connect(window, "composited-changed", G_CALLBACK(on_composited_changed), m);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), m);

    // The X window exists from here on, shaped before it is first shown.
    gtk_widget_realize(window);
    if (GdkWindow* gdk = gtk_widget_get_window(window)) clear_background(gdk);
    on_map(window, m);
    return {};
}

std::int32_t morvel_web_content_pid(const std::string& label) {
    if (!core::test_mode()) return 0;
    if (!native::web_window_view(label)) return 0;
    return content_process_of(label);
}

unsigned morvel_material_status(const std::string& label) {
    GtkWidget* window = native::web_window_toplevel(label);
    if (!window) return 0;
    unsigned bits = 0;
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (gdk && gdk_visual_get_depth(gdk_window_get_visual(gdk)) == 32 && gtk_widget_get_app_paintable(window))
        bits |= kMaterialNotOpaque;
    if (gdk && background_is_clear(gdk)) bits |= kMaterialClearBackground;

    const int scale = gtk_widget_get_scale_factor(window);
    const int width = gtk_widget_get_allocated_width(window);
    const int height = gtk_widget_get_allocated_height(window);
    MorvelMaterial* m = material_of(window);
    if (m && gdk && m->draw_handler && g_signal_handler_is_connected(window, m->draw_handler) &&
        m->shaped_width == width && m->shaped_height == height && m->shaped_scale == scale)
        bits |= kMaterialFill;

    if (Display* dpy = gdk ? x_display_of(gdk) : nullptr) {
        const Window xid = GDK_WINDOW_XID(gdk);
        XWindowAttributes attrs{};
        int bounding_shaped = 0, clip_shaped = 0, xb = 0, yb = 0, xc = 0, yc = 0;
        unsigned wb = 0, hb = 0, wc = 0, hc = 0;
        if (XGetWindowAttributes(dpy, xid, &attrs) &&
            XShapeQueryExtents(dpy, xid, &bounding_shaped, &xb, &yb, &wb, &hb, &clip_shaped, &xc, &yc, &wc, &hc)) {
            ShapeInfo bounding = read_shape(dpy, xid, ShapeBounding);
            ShapeInfo input = read_shape(dpy, xid, ShapeInput);
            if (bounding_shaped && bounding.has_extents(attrs.width, attrs.height) &&
                input.has_extents(attrs.width, attrs.height)) {
                bits |= kMaterialShape;
                auto in_both = [&](double x, double y) {
                    const int px = static_cast<int>(x * scale), py = static_cast<int>(y * scale);
                    return bounding.contains(px, py) && input.contains(px, py);
                };
                auto in_neither = [&](double x, double y) {
                    const int px = static_cast<int>(x * scale), py = static_cast<int>(y * scale);
                    return !bounding.contains(px, py) && !input.contains(px, py);
                };
                const double w = static_cast<double>(attrs.width) / scale;
                if (in_neither(1, 1) && in_neither(w - 50, 12) && in_both(60, 90)) bits |= kMaterialShapeOutline;
            }
        }
    }
    if (WebKitWebView* view = native::web_window_view(label)) {
        GdkRGBA color{};
        webkit_web_view_get_background_color(view, &color);
        if (color.alpha == 0) bits |= kMaterialClearWebView;
    }
    return bits;
}

}  // namespace platform
