// A stand-in application for window tests: maps top-level windows of fixed sizes (default one
// of 800x600) with _NET_WM_PID set, prints each window's id in hex on its own line once the
// windows are mapped, and then idles until it is ended.
//   x11window [--window WxH]... [--iconic]
// --iconic asks the window manager to start the windows minimized.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::pair<unsigned, unsigned>> sizes;
    bool iconic = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        unsigned w = 0, h = 0;
        if (a == "--window" && i + 1 < argc && std::sscanf(argv[i + 1], "%ux%u", &w, &h) == 2 && w && h) {
            sizes.emplace_back(w, h);
            ++i;
        } else if (a == "--iconic") {
            iconic = true;
        } else {
            std::fprintf(stderr, "usage: x11window [--window WxH]... [--iconic]\n");
            return 2;
        }
    }
    if (sizes.empty()) sizes.emplace_back(800, 600);

    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "x11window: cannot open display\n");
        return 1;
    }
    Atom net_wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);
    long pid = static_cast<long>(getpid());
    std::vector<Window> windows;
    for (auto [w, h] : sizes) {
        Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, w, h, 0, 0, 0xffffff);
        XStoreName(dpy, win, "x11window");
        XChangeProperty(dpy, win, net_wm_pid, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
        // A fixed size, so the window manager keeps exactly what the test asked for.
        XSizeHints* size = XAllocSizeHints();
        size->flags = PSize | PMinSize | PMaxSize;
        size->width = size->min_width = size->max_width = static_cast<int>(w);
        size->height = size->min_height = size->max_height = static_cast<int>(h);
        XSetWMNormalHints(dpy, win, size);
        XFree(size);
        XWMHints* hints = XAllocWMHints();
        hints->flags = InputHint | StateHint;
        hints->input = True;
        hints->initial_state = iconic ? IconicState : NormalState;
        XSetWMHints(dpy, win, hints);
        XFree(hints);
        XMapWindow(dpy, win);
        windows.push_back(win);
    }
    XSync(dpy, False);
    for (Window w : windows) std::printf("0x%lx\n", static_cast<unsigned long>(w));
    std::fflush(stdout);
    for (;;) {
        XEvent ev;
        XNextEvent(dpy, &ev);
    }
}
