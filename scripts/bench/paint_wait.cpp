// paint_wait <title> <timeout ms> -- <program> [args...]
// Starts the program and prints the milliseconds from its exec until a top-level window titled
// <title> is mapped and shows any non-transparent pixel; then ends the program (by its pid).
// Exit status 1 when the window never paints within the time-out.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

static void each_window(Display* d, Window w, const std::function<void(Window)>& fn) {
    fn(w);
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
    for (unsigned i = 0; i < n; ++i) each_window(d, children[i], fn);
    if (children) XFree(children);
}

static bool painted(Display* d, Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return false;
    XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return false;
    bool any = false;
    for (int y = 0; y < a.height && !any; y += 4)
        for (int x = 0; x < a.width && !any; x += 4)
            if (XGetPixel(img, x, y) != 0) any = true;
    XDestroyImage(img);
    return any;
}

int main(int argc, char** argv) {
    if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
        std::fprintf(stderr, "usage: paint_wait <title> <timeout ms> -- <program> [args...]\n");
        return 64;
    }
    std::string title = argv[1];
    auto limit = std::chrono::milliseconds(std::atoi(argv[2]));
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "paint_wait: no display\n");
        return 1;
    }
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[4], argv + 4);
        _exit(127);
    }
    int result = 1;
    while (std::chrono::steady_clock::now() - start < limit) {
        bool done = false;
        each_window(d, DefaultRootWindow(d), [&](Window w) {
            if (done) return;
            char* name = nullptr;
            if (XFetchName(d, w, &name) && name) {
                if (title == name && painted(d, w)) done = true;
                XFree(name);
            }
        });
        if (done) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            std::printf("%lld\n", static_cast<long long>(ms.count()));
            result = 0;
            break;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    XCloseDisplay(d);
    return result;
}
