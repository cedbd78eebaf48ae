/*
 * Implements the window helper's Platform on an X server. Process questions go to the processes
 * module, while every window question walks the root window's children afresh through Impl and
 * keeps no window cache. Impl owns the display connection and the interned atoms. clients() turns
 * each top-level window into a ClientWindow by finding the descendant that carries _NET_WM_PID,
 * and the public methods filter that list by process id. Hiding and showing share a property of
 * our own on each withdrawn window, so unhide maps back only what hide took down. connect must
 * succeed before any other call, since every method uses the display it opens.
 */
#include "tarnwick/x11/x11_platform.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <climits>

#include "tarnwick/core/window_helper.hpp"
#include "tarnwick/x11/processes.hpp"

namespace tarnwick {

namespace {

// Windows come and go while we look at them; a request on a vanished window is not an error
// worth ending the program for.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Layer reported for override-redirect windows, which float above ordinary ones.
constexpr int floating_layer = 1;
// How deep below a top-level window (a window manager's frame) the client window is sought.
constexpr int client_search_depth = 2;

// One client window as read in a single pass; its flags are snapshots and can be stale by the time
// they are used.
struct ClientWindow {
    Window id = None;
    std::int32_t pid = 0;  // 0 when it names no process we can match
    bool override_redirect = false;
    bool viewable = false;
    bool iconic = false;
    // Set when our hide mark property is present on the window, whatever its value.
    bool marked_hidden = false;
    Bounds bounds;
};

}  // namespace

struct X11Platform::Impl {
    Display* dpy = nullptr;
    Window root = None;
    Atom net_wm_pid = None, wm_state = None, net_active_window = None, net_supporting_wm_check = None,
         hidden_mark = None;

    ~Impl() {
        if (dpy) XCloseDisplay(dpy);
    }

    // Reads only the first 32-bit item of a property of any type. An absent property, a format
    // other than 32 or a request that fails all give nullopt.
    std::optional<long> long_property(Window w, Atom prop) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<long> value;
        if (XGetWindowProperty(dpy, w, prop, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
                Success &&
            data && format == 32 && count >= 1)
            value = *reinterpret_cast<long*>(data);  // format-32 data comes as an array of long
        // The buffer belongs to Xlib and is freed whether or not a value was taken from it.
        if (data) XFree(data);
        return value;
    }

    // Children of w from topmost to bottommost; empty when the query fails.
    std::vector<Window> children_front_to_back(Window w) {
        Window root_ret = None, parent = None;
        Window* kids = nullptr;
        unsigned n = 0;
        std::vector<Window> out;
        if (XQueryTree(dpy, w, &root_ret, &parent, &kids, &n)) {
            for (unsigned i = n; i-- > 0;) out.push_back(kids[i]);  // the server lists bottom to top
        }
        if (kids) XFree(kids);
        return out;
    }

    // Depth-first search, frontmost child first, for the first window that has _NET_WM_PID; depth
    // counts the levels still allowed below w. With client_search_depth 2 the top-level window,
    // its children and their children are tried.
    Window find_client(Window w, int depth) {
        if (long_property(w, net_wm_pid)) return w;
        if (depth == 0) return None;
        for (Window c : children_front_to_back(w)) {
            if (Window found = find_client(c, depth - 1)) return found;
        }
        return None;
    }

    // Every client window below the root, frontmost first.
    std::vector<ClientWindow> clients() {
        std::vector<ClientWindow> out;
        for (Window top : children_front_to_back(root)) {
            XWindowAttributes ta{};
            // InputOnly windows have no contents to show and are never counted as client windows.
            if (!XGetWindowAttributes(dpy, top, &ta) || ta.c_class == InputOnly) continue;
            Window id = find_client(top, client_search_depth);
            if (id == None) continue;
            // When the top-level window is itself the client, its attributes are reused rather
            // than fetched twice.
            XWindowAttributes ca = ta;
            if (id != top && !XGetWindowAttributes(dpy, id, &ca)) continue;
            ClientWindow c;
            c.id = id;
            long pid = long_property(id, net_wm_pid).value_or(0);
            // The property is read as a long; only values that fit a positive 32-bit pid are kept,
            // and others become 0 so they match no process.
            c.pid = pid > 0 && pid <= INT32_MAX ? static_cast<std::int32_t>(pid) : 0;
            // Either level being override-redirect puts the window on the floating layer.
            c.override_redirect = ta.override_redirect || ca.override_redirect;
            c.viewable = ca.map_state == IsViewable;
            // WM_STATE's first item is the ICCCM state, so IconicState means the window manager
            // holds the window minimised.
            c.iconic = long_property(id, wm_state) == IconicState;
            c.marked_hidden = long_property(id, hidden_mark).has_value();
            int x = 0, y = 0;
            Window child = None;
            // Gives the client's origin in root coordinates, so the bounds are absolute even
            // inside a frame; the size is the client's own, without decorations.
            XTranslateCoordinates(dpy, id, root, 0, 0, &x, &y, &child);
            c.bounds = Bounds{double(x), double(y), double(ca.width), double(ca.height)};
            out.push_back(c);
        }
        return out;
    }

    // The ordinary windows of one process, frontmost first.
    std::vector<ClientWindow> app_windows(const RunningApp& app) {
        std::vector<ClientWindow> out;
        for (auto& c : clients()) {
            if (c.pid == app.pid && !c.override_redirect) out.push_back(c);
        }
        return out;
    }

    bool has_window_manager() {
        auto check = long_property(root, net_supporting_wm_check);
        XWindowAttributes a{};
        // The root names the manager's check window; a manager counts as present only when that id
        // is nonzero and the window still answers an attribute query.
        return check && *check != 0 && XGetWindowAttributes(dpy, static_cast<Window>(*check), &a);
    }
};

X11Platform::X11Platform(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Platform::~X11Platform() {
    if (launch_.joinable()) launch_.join();
}

std::unique_ptr<X11Platform> X11Platform::connect(std::string& error) {
    auto impl = std::make_unique<Impl>();
    impl->dpy = XOpenDisplay(nullptr);
    if (!impl->dpy) {
        error = "Cannot open the X display";
        return nullptr;
    }
    // Xlib's error handler is process-wide, so from here on every X error in the program is
    // ignored, not only those caused by this class.
    XSetErrorHandler(ignore_x_error);
    impl->root = DefaultRootWindow(impl->dpy);
    impl->net_wm_pid = XInternAtom(impl->dpy, "_NET_WM_PID", False);
    impl->wm_state = XInternAtom(impl->dpy, "WM_STATE", False);
    impl->net_active_window = XInternAtom(impl->dpy, "_NET_ACTIVE_WINDOW", False);
    impl->net_supporting_wm_check = XInternAtom(impl->dpy, "_NET_SUPPORTING_WM_CHECK", False);
    // Interned with only_if_exists False, so the atom exists even before any window carries the
    // mark.
    impl->hidden_mark = XInternAtom(impl->dpy, "_TARNWICK_HIDDEN", False);
    return std::unique_ptr<X11Platform>(new X11Platform(std::move(impl)));
}

std::vector<RunningApp> X11Platform::running_applications() { return user_processes(); }

bool X11Platform::is_terminated(const RunningApp& app) { return process_ended(app.pid); }

bool X11Platform::is_hidden(const RunningApp& app) {
    bool marked = false;
    for (auto& w : impl_->app_windows(app)) {
        // One viewable window means the app is shown; with no windows, or none marked, the answer
        // is false.
        if (w.viewable) return false;
        marked = marked || w.marked_hidden;
    }
    return marked;
}

void X11Platform::hide(const RunningApp& app) {
    Display* dpy = impl_->dpy;
    for (auto& w : impl_->app_windows(app)) {
        if (!w.viewable) continue;
        long one = 1;
        // The mark goes on before the withdraw so that unhide can tell our withdrawn windows from
        // ones the application unmapped itself.
        XChangeProperty(dpy, w.id, impl_->hidden_mark, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&one), 1);
        XWithdrawWindow(dpy, w.id, DefaultScreen(dpy));
    }
    // Waits until the server has handled the withdrawals before returning.
    XSync(dpy, False);
}

void X11Platform::unhide(const RunningApp& app) {
    Display* dpy = impl_->dpy;
    for (auto& w : impl_->app_windows(app)) {
        if (!w.marked_hidden) continue;
        XDeleteProperty(dpy, w.id, impl_->hidden_mark);
        // A window still viewable only loses its mark and is not mapped again.
        if (!w.viewable) XMapWindow(dpy, w.id);
    }
    XSync(dpy, False);
}

void X11Platform::activate_all_windows(const RunningApp& app) {
    Display* dpy = impl_->dpy;
    auto windows = impl_->app_windows(app);
    if (impl_->has_window_manager()) {
        // Back to front, so the application's own window order is kept and its frontmost
        // window ends on top with the focus. Minimized windows are restored by the request.
        for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
            // Windows neither shown nor minimised, such as those withdrawn by hide, are skipped,
            // so activation does not undo a hide.
            if (!it->viewable && !it->iconic) continue;
            XEvent ev{};
            ev.xclient.type = ClientMessage;
            ev.xclient.window = it->id;
            ev.xclient.message_type = impl_->net_active_window;
            ev.xclient.format = 32;
            ev.xclient.data.l[0] = 2;  // the request comes from a pager-like tool, not the application
            ev.xclient.data.l[1] = CurrentTime;
            XSendEvent(dpy, impl_->root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
        }
    } else {
        Window front = None;
        // Without a window manager each viewable window is raised from back to front, so the last
        // one raised, the application's frontmost, ends on top and takes the focus.
        for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
            if (!it->viewable) continue;
            XRaiseWindow(dpy, it->id);
            front = it->id;
        }
        if (front != None) XSetInputFocus(dpy, front, RevertToParent, CurrentTime);
    }
    XSync(dpy, False);
}

std::vector<WindowRecord> X11Platform::on_screen_windows() {
    std::vector<WindowRecord> out;
    for (auto& c : impl_->clients()) {
        // Windows with no usable pid cannot be tied to an application and are left out.
        if (!c.viewable || c.pid == 0) continue;
        out.push_back(WindowRecord{c.pid, c.override_redirect ? floating_layer : 0, c.bounds});
    }
    return out;
}

void X11Platform::open_application(const fs::path& app, LaunchCompletion done) {
    // When find_application reports the app as running, done runs at once on the caller's thread
    // with no error and nothing is started.
    if (find_application(*this, app.string())) {
        done(std::nullopt);
        return;
    }
    // The previous launch thread is joined first, because assigning over a joinable std::thread
    // calls std::terminate; this can block until that launch finishes.
    if (launch_.joinable()) launch_.join();
    // done runs on the launch thread, not on the caller's; the destructor joins that thread.
    launch_ = std::thread([executable = bundle_executable(app), done = std::move(done)] {
        done(launch_detached(executable));
    });
}

}  // namespace tarnwick
