#include "x11_probe.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <functional>
#include <string>

namespace x11probe {

struct Probe::Impl {
    Display* dpy = nullptr;
};

Probe::Probe(const std::string& display) : impl_(std::make_unique<Impl>()) {
    // Windows come and go while the tree is read; a vanished one is simply skipped.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    impl_->dpy = XOpenDisplay(display.c_str());
}

Probe::~Probe() {
    if (impl_->dpy) XCloseDisplay(impl_->dpy);
}

bool Probe::ok() const { return impl_->dpy != nullptr; }

bool Probe::window_manager_running() {
    std::string selection = "WM_S" + std::to_string(DefaultScreen(impl_->dpy));
    Atom atom = XInternAtom(impl_->dpy, selection.c_str(), False);
    return XGetSelectionOwner(impl_->dpy, atom) != None;
}

namespace {

std::string window_name(Display* dpy, Window w) {
    char* name = nullptr;
    if (!XFetchName(dpy, w, &name) || !name) return {};
    std::string s = name;
    XFree(name);
    return s;
}

void each_window(Display* dpy, Window w, const std::function<void(Window)>& fn) {
    fn(w);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return;
    for (unsigned i = 0; i < n; ++i) each_window(dpy, children[i], fn);
    if (children) XFree(children);
}

}  // namespace

int Probe::count(const std::string& title) {
    int n = 0;
    each_window(impl_->dpy, DefaultRootWindow(impl_->dpy), [&](Window w) {
        if (window_name(impl_->dpy, w) == title) ++n;
    });
    return n;
}

std::uint64_t Probe::find(const std::string& title) {
    Window found = 0;
    each_window(impl_->dpy, DefaultRootWindow(impl_->dpy), [&](Window w) {
        if (!found && window_name(impl_->dpy, w) == title) found = w;
    });
    return found;
}

bool Probe::viewable(std::uint64_t window) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(impl_->dpy, window, &a)) return false;
    return a.map_state == IsViewable;
}

void Probe::iconify(std::uint64_t window) {
    XIconifyWindow(impl_->dpy, window, DefaultScreen(impl_->dpy));
    XFlush(impl_->dpy);
}

void Probe::request_close(std::uint64_t window) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(impl_->dpy, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(impl_->dpy, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(impl_->dpy, window, False, NoEventMask, &e);
    XFlush(impl_->dpy);
}

bool Probe::painted(std::uint64_t window) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(impl_->dpy, window, &a) || a.map_state != IsViewable) return false;
    XImage* img = XGetImage(impl_->dpy, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return false;
    bool any = false;
    for (int y = 0; y < a.height && !any; y += 4)
        for (int x = 0; x < a.width && !any; x += 4)
            if (XGetPixel(img, x, y) != 0) any = true;
    XDestroyImage(img);
    return any;
}

bool Probe::any_painted(const std::string& title) {
    bool any = false;
    each_window(impl_->dpy, DefaultRootWindow(impl_->dpy), [&](Window w) {
        if (!any && window_name(impl_->dpy, w) == title && painted(w)) any = true;
    });
    return any;
}

}  // namespace x11probe
