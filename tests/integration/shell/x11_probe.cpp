/*
 * Answers questions about an X display's windows and screen over one Xlib connection, which `Impl`
 * holds from the constructor to the destructor. Title lookups and tray detection walk the whole
 * window tree from the default root, calling a callback on every window, and match titles by
 * WM_NAME. Screen reads take `XGetImage` of the root window and keep the low 24 bits of each
 * pixel. Presses on the catcher window pile up in `Impl`, so `presses` returns every press seen so
 * far. Every method passes `dpy` to Xlib unchecked, so callers check `ok()` first.
 */
#include "x11_probe.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace x11probe {

struct Probe::Impl {
    Display* dpy = nullptr;
    // Filled only by `presses()` and never cleared, so it keeps presses from every earlier call
    // and every catcher queried.
    std::vector<Probe::Box> presses;
};

Probe::Probe(const std::string& display) : impl_(std::make_unique<Impl>()) {
    // Windows come and go while the tree is read; a vanished one is simply skipped.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // Returns null when the display cannot be opened, which `ok()` then reports.
    impl_->dpy = XOpenDisplay(display.c_str());
}

Probe::~Probe() {
    if (impl_->dpy) XCloseDisplay(impl_->dpy);
}

bool Probe::ok() const { return impl_->dpy != nullptr; }

bool Probe::window_manager_running() {
    // Screen 0 gives the selection name "WM_S0"; the atom is created if absent, and an owner of
    // None means no manager holds it.
    std::string selection = "WM_S" + std::to_string(DefaultScreen(impl_->dpy));
    Atom atom = XInternAtom(impl_->dpy, selection.c_str(), False);
    return XGetSelectionOwner(impl_->dpy, atom) != None;
}

namespace {

std::string window_name(Display* dpy, Window w) {
    char* name = nullptr;
    // `XFetchName` returns zero for a window without a name; the string it hands back must be
    // released with `XFree`.
    if (!XFetchName(dpy, w, &name) || !name) return {};
    std::string s = name;
    XFree(name);
    return s;
}

// Calls `fn` on a window before its children, in pre-order, starting with the window passed in. If
// `XQueryTree` fails because the window vanished, its subtree is skipped, but `fn` has already run
// on it.
void each_window(Display* dpy, Window w, const std::function<void(Window)>& fn) {
    fn(w);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return;
    for (unsigned i = 0; i < n; ++i) each_window(dpy, children[i], fn);
    if (children) XFree(children);
}

}  // namespace

// Counts matches at every depth of the tree, including the root itself.
int Probe::count(const std::string& title) {
    int n = 0;
    each_window(impl_->dpy, DefaultRootWindow(impl_->dpy), [&](Window w) {
        if (window_name(impl_->dpy, w) == title) ++n;
    });
    return n;
}

// Keeps the first match in pre-order; the walk still visits the rest of the tree. A real window id
// is never 0, so 0 means none.
std::uint64_t Probe::find(const std::string& title) {
    Window found = 0;
    each_window(impl_->dpy, DefaultRootWindow(impl_->dpy), [&](Window w) {
        if (!found && window_name(impl_->dpy, w) == title) found = w;
    });
    return found;
}

bool Probe::viewable(std::uint64_t window) {
    XWindowAttributes a{};
    // A vanished window fails here and reads as not viewable; `IsViewable` also needs every
    // ancestor mapped.
    if (!XGetWindowAttributes(impl_->dpy, window, &a)) return false;
    return a.map_state == IsViewable;
}

void Probe::iconify(std::uint64_t window) {
    // Xlib sends a WM_CHANGE_STATE request to the root window; nothing changes unless a window
    // manager acts on it. `XFlush` sends it without waiting for a reply.
    XIconifyWindow(impl_->dpy, window, DefaultScreen(impl_->dpy));
    XFlush(impl_->dpy);
}

void Probe::request_close(std::uint64_t window) {
    XEvent e{};
    // A WM_PROTOCOLS client message with the WM_DELETE_WINDOW atom in the first long and a
    // timestamp in the second. It is sent with no event mask, so it goes to the client that
    // created the window.
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(impl_->dpy, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(impl_->dpy, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(impl_->dpy, window, False, NoEventMask, &e);
    XFlush(impl_->dpy);
}

bool Probe::iconic(std::uint64_t window) {
    Atom wm_state = XInternAtom(impl_->dpy, "WM_STATE", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads at most two 32-bit items, and only if the property's type is WM_STATE; a missing
    // property leaves `data` null and the answer false.
    if (XGetWindowProperty(impl_->dpy, window, wm_state, 0, 2, False, wm_state, &type, &format, &items, &after,
                           &data) != Success || !data)
        return false;
    // The first item is the state; Xlib returns format-32 data as an array of `long`.
    bool result = format == 32 && items >= 1 && reinterpret_cast<long*>(data)[0] == IconicState;
    XFree(data);
    return result;
}

bool Probe::tray_running() {
    std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(impl_->dpy));
    return XGetSelectionOwner(impl_->dpy, XInternAtom(impl_->dpy, selection.c_str(), False)) != None;
}

namespace {

bool has_property(Display* dpy, Window w, Atom property) {
    int n = 0;
    // With no properties, `n` stays 0 and the list may be null.
    Atom* atoms = XListProperties(dpy, w, &n);
    bool found = false;
    for (int i = 0; i < n; ++i) found = found || atoms[i] == property;
    if (atoms) XFree(atoms);
    return found;
}

}  // namespace

// A tray embeds each icon into a window of its own. So a viewable window with `_XEMBED_INFO`
// counts only when its parent is not the root. An application's undocked XEmbed window sits
// directly under the root and is skipped.
std::uint64_t Probe::docked_icon() {
    Atom xembed = XInternAtom(impl_->dpy, "_XEMBED_INFO", False);
    Window root = DefaultRootWindow(impl_->dpy);
    Window found = 0;
    each_window(impl_->dpy, root, [&](Window w) {
        if (found || !viewable(w) || !has_property(impl_->dpy, w, xembed)) return;
        Window r = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(impl_->dpy, w, &r, &parent, &children, &n)) return;
        if (children) XFree(children);
        if (parent != root) found = w;
    });
    return found;
}

bool Probe::menu_shown() {
    Atom type_atom = XInternAtom(impl_->dpy, "_NET_WM_WINDOW_TYPE", False);
    Atom popup = XInternAtom(impl_->dpy, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
    Window root = DefaultRootWindow(impl_->dpy), r = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    // Only direct children of the root are checked, not the whole tree.
    if (!XQueryTree(impl_->dpy, root, &r, &parent, &children, &n)) return false;
    bool shown = false;
    for (unsigned i = 0; i < n && !shown; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(impl_->dpy, children[i], type_atom, 0, 1, False, XA_ATOM, &type, &format, &items,
                               &after, &data) == Success &&
            data) {
            // Compares only the first window type listed; the loop stops at the first viewable
            // popup.
            shown = items == 1 && reinterpret_cast<Atom*>(data)[0] == popup && viewable(children[i]);
            XFree(data);
        }
    }
    if (children) XFree(children);
    return shown;
}

void Probe::set_root_colour(std::uint32_t rgb) {
    Window root = DefaultRootWindow(impl_->dpy);
    // `rgb` is used as the pixel value directly, so 0x336699 shows as that colour only on a 24-bit
    // TrueColor visual with red in the high byte.
    XSetWindowBackground(impl_->dpy, root, rgb);
    XClearWindow(impl_->dpy, root);
    // Waits until the server has repainted, so a following `screen_pixel` sees the new colour.
    XSync(impl_->dpy, False);
}

std::optional<std::uint32_t> Probe::screen_pixel(int x, int y) {
    // A point off the screen makes the request fail; the error is ignored, `img` is null and the
    // result is empty.
    XImage* img = XGetImage(impl_->dpy, DefaultRootWindow(impl_->dpy), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return std::nullopt;
    std::uint32_t pixel = static_cast<std::uint32_t>(XGetPixel(img, 0, 0)) & 0xffffffu;
    XDestroyImage(img);
    return pixel;
}

void Probe::save_screen(const std::string& path) {
    Window root = DefaultRootWindow(impl_->dpy);
    XWindowAttributes a{};
    XGetWindowAttributes(impl_->dpy, root, &a);
    XImage* img = XGetImage(impl_->dpy, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return;
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        // A binary PPM: a text header, then three bytes per pixel. A pixel 0x336699 is written as
        // the bytes 0x33, 0x66, 0x99. If the file cannot be opened, nothing is written and nothing
        // is reported.
        std::fprintf(f, "P6\n%d %d\n255\n", a.width, a.height);
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x) {
                unsigned long p = XGetPixel(img, x, y);
                unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                        static_cast<unsigned char>(p)};
                std::fwrite(rgb, 1, 3, f);
            }
        std::fclose(f);
    }
    XDestroyImage(img);
}

std::optional<Probe::Box> Probe::geometry(std::uint64_t window) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(impl_->dpy, window, &a)) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    // Converts the window's inner origin to root coordinates, because the attributes' x and y are
    // relative to the parent, such as a window manager frame. Width and height exclude the border.
    if (!XTranslateCoordinates(impl_->dpy, window, DefaultRootWindow(impl_->dpy), 0, 0, &x, &y, &child))
        return std::nullopt;
    return Box{x, y, a.width, a.height};
}

std::optional<Probe::Image> Probe::capture(const Box& box) {
    // The box must lie wholly on the screen, or the capture fails and returns empty.
    XImage* img = XGetImage(impl_->dpy, DefaultRootWindow(impl_->dpy), box.x, box.y,
                            static_cast<unsigned>(box.width), static_cast<unsigned>(box.height), AllPlanes, ZPixmap);
    if (!img) return std::nullopt;
    Image out;
    out.width = box.width;
    out.height = box.height;
    out.pixels.resize(static_cast<std::size_t>(box.width) * box.height);
    for (int y = 0; y < box.height; ++y)
        for (int x = 0; x < box.width; ++x)
            out.pixels[static_cast<std::size_t>(y) * box.width + x] =
                static_cast<std::uint32_t>(XGetPixel(img, x, y)) & 0xffffffu;
    XDestroyImage(img);
    return out;
}

void Probe::park_pointer() {
    XWarpPointer(impl_->dpy, None, DefaultRootWindow(impl_->dpy), 0, 0, 0, 0, 0, 0);
    XSync(impl_->dpy, False);
}

bool Probe::shows_module_page(const Image& window, int scale) {
    const int cx = window.width / 2;
    const int cy = window.height - 48 * scale;
    // This guard keeps every sample inside the image. At scale 1, a 460 x 640 image gives cx 230
    // and cy 592, so samples fall between x 182 and 278 and between y 570 and 614.
    if (cx < 60 * scale || cy < 60 * scale) return false;
    auto channel = [](std::uint32_t p, int shift) { return static_cast<int>((p >> shift) & 0xff); };
    auto light = [&](std::uint32_t p) {  // near white and grey, as the button's face
        const int r = channel(p, 16), g = channel(p, 8), b = channel(p, 0);
        // Each channel is at least 200, and neighbouring channels differ by at most 12, which
        // rejects tinted colours.
        return r >= 0xc8 && g >= 0xc8 && b >= 0xc8 && std::abs(r - g) <= 12 && std::abs(g - b) <= 12;
    };
    // All three channels at most 160.
    auto dark = [&](std::uint32_t p) { return channel(p, 16) <= 0xa0 && channel(p, 8) <= 0xa0 && channel(p, 0) <= 0xa0; };
    // The face, away from the play sign in its middle: a ring of points 16-22 points out.
    for (int r : {16, 22})
        for (auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}})
            if (!light(window.at(cx + dx * r * scale, cy + dy * r * scale))) return false;
    // Beside the button, the bar it sits on.
    for (int dx : {-48, 48})
        if (!dark(window.at(cx + dx * scale, cy))) return false;
    return true;
}

void Probe::resize(std::uint64_t window, int width, int height) {
    // Only sends the request; the size changes once the window manager carries it out.
    XResizeWindow(impl_->dpy, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(impl_->dpy);
}

std::uint64_t Probe::create_click_catcher() {
    Window root = DefaultRootWindow(impl_->dpy);
    XWindowAttributes a{};
    XGetWindowAttributes(impl_->dpy, root, &a);
    XSetWindowAttributes attrs{};
    // Without `ButtonPressMask` selected here, the catcher would receive no presses to count.
    attrs.override_redirect = True;  // no window manager moves or raises it
    attrs.event_mask = ButtonPressMask;
    Window w = XCreateWindow(impl_->dpy, root, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                             0, 0, InputOnly, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapWindow(impl_->dpy, w);
    // The catcher sits at the bottom of the stack, so it gets a press only where no other window
    // covers the point.
    XLowerWindow(impl_->dpy, w);
    // Waits until the window is mapped and lowered before its id is returned.
    XSync(impl_->dpy, False);
    return w;
}

void Probe::lower(std::uint64_t window) {
    XLowerWindow(impl_->dpy, window);
    XSync(impl_->dpy, False);
}

std::vector<Probe::Box> Probe::presses(std::uint64_t catcher) {
    XEvent e{};
    // Takes queued presses for the catcher without blocking. Each press is stored as its screen
    // position, with width and height 0.
    while (XCheckWindowEvent(impl_->dpy, catcher, ButtonPressMask, &e))
        impl_->presses.push_back(Box{e.xbutton.x_root, e.xbutton.y_root, 0, 0});
    return impl_->presses;
}

}  // namespace x11probe
