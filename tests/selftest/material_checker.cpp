// Checks on the X desktop that the program's main window is transparent where its outline says:
//   material_checker <program pid> <test data root> <width>
// The window of that process must have an alpha channel, be <width> pixels wide, carry a rounded
// bounding shape, and the desktop must show through outside the outline (its top left corner and
// the step of the top edge) while the inside shows the window. To tell the desktop apart, the
// root window is painted a colour no page uses. Exit 0 when all holds; otherwise 1 with the first
// failure on standard output. The pixels it read go to material-<width>.json in the data root.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr unsigned long kDesktop = 0x2e8b57;  // sea green: no module page draws it

int fail(const std::string& text) {
    std::printf("%s\n", text.c_str());
    return 1;
}

long window_pid(Display* dpy, Window w) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data && count == 1 && format == 32)
        pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return pid;
}

std::vector<Window> client_list(Display* dpy) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Window> windows;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_CLIENT_LIST", False), 0, 4096, False,
                           XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data) {
        auto* ids = reinterpret_cast<unsigned long*>(data);
        for (unsigned long i = 0; i < count; ++i) windows.push_back(static_cast<Window>(ids[i]));
    }
    if (data) XFree(data);
    return windows;
}

bool inside(const XRectangle* rects, int count, int x, int y) {
    for (int i = 0; i < count; ++i)
        if (x >= rects[i].x && y >= rects[i].y && x < rects[i].x + rects[i].width && y < rects[i].y + rects[i].height)
            return true;
    return false;
}

unsigned long root_pixel(Display* dpy, int x, int y) {
    XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return ~0ul;
    unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return pixel;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fail("usage: material_checker <pid> <test data root> <width>");
    const long pid = std::strtol(argv[1], nullptr, 10);
    const std::string root = argv[2];
    const int width = std::atoi(argv[3]);
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return fail("cannot open the X display");

    Window found = 0;
    long best_area = 0;
    for (Window w : client_list(dpy)) {
        XWindowAttributes a;
        if (window_pid(dpy, w) != pid || !XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) continue;
        if (static_cast<long>(a.width) * a.height > best_area) {
            best_area = static_cast<long>(a.width) * a.height;
            found = w;
        }
    }
    if (!found) return fail("no window of process " + std::to_string(pid) + " is shown on the desktop");
    XWindowAttributes attrs;
    XGetWindowAttributes(dpy, found, &attrs);
    if (attrs.depth != 32) return fail("the window has no alpha channel (depth " + std::to_string(attrs.depth) + ")");
    if (attrs.width != width)
        return fail("the window is " + std::to_string(attrs.width) + " pixels wide, not " + std::to_string(width));

    int event_base = 0, error_base = 0;
    if (!XShapeQueryExtension(dpy, &event_base, &error_base)) return fail("the X server has no shape extension");
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(dpy, found, ShapeBounding, &count, &ordering);
    const bool corner_out = !inside(rects, count, 1, 1);
    const bool step_out = !inside(rects, count, attrs.width - 50, 12);
    const bool body_in = inside(rects, count, 60, 90);
    if (rects) XFree(rects);
    if (!corner_out || !step_out || !body_in) return fail("the window's shape is not the rounded outline");

    // Paint the desktop a known colour and look through the window's cut-outs.
    XSetWindowBackground(dpy, DefaultRootWindow(dpy), kDesktop);
    XClearWindow(dpy, DefaultRootWindow(dpy));
    XSync(dpy, False);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(dpy, found, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
    const unsigned long corner = root_pixel(dpy, x + 1, y + 1);
    const unsigned long step = root_pixel(dpy, x + attrs.width - 50, y + 12);
    const unsigned long body = root_pixel(dpy, x + 60, y + 90);
    XCloseDisplay(dpy);

    char record[160];
    std::snprintf(record, sizeof record, "{\"width\":%d,\"corner\":\"%06lx\",\"step\":\"%06lx\",\"body\":\"%06lx\"}",
                  width, corner, step, body);
    std::ofstream(root + "/material-" + std::to_string(width) + ".json") << record;
    if (corner != kDesktop || step != kDesktop) return fail(std::string("the desktop does not show through the window's corners: ") + record);
    if (body == kDesktop) return fail(std::string("the window's inside is see-through: ") + record);
    return 0;
}
