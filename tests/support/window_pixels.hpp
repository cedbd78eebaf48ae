// What the real program's window shows, read back from the X server, so tests can wait until the
// page has drawn what an action opened instead of waiting a fixed time. Header-only: only the
// tests that drive the real program link GDK.
#pragma once

#include <gdk/gdk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "program_window.hpp"
#include "test_support.hpp"

namespace testsupport {

// The RGB pixels of the window's content (460 x 640 points from its top left corner).
inline std::string window_pixels(GdkDisplay* display, ProgramWindow& ui) {
    const std::string geometry = ui.xdo({"getwindowgeometry", "--shell", ui.window()});
    int x_pos = 0, y_pos = 0;
    if (auto at = geometry.find("X="); at != std::string::npos) std::sscanf(geometry.c_str() + at, "X=%d\nY=%d", &x_pos, &y_pos);
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(root, x_pos, y_pos, 460, 640);
    if (!pixels) return {};
    std::string bytes(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(pixels)), gdk_pixbuf_get_byte_length(pixels));
    g_object_unref(pixels);
    return bytes;
}

// How many of the pixels differ between two pictures of the same size, in rows `top` to `bottom`.
inline std::size_t pixels_changed(const std::string& a, const std::string& b, std::size_t top = 0,
                                  std::size_t bottom = 640) {
    if (a.size() != b.size()) return std::max(a.size(), b.size());
    std::size_t changed = 0;
    const std::size_t end = std::min(a.size(), bottom * 460 * 3);
    for (std::size_t i = top * 460 * 3; i + 2 < end; i += 3) changed += a.compare(i, 3, b, i, 3) != 0;
    return changed;
}

// Whether the dialog or picker a click opened is drawn: their backdrops dim the whole window,
// while a hovered or pressed button alone changes far less.
inline bool dimmed_since(const std::string& before, const std::string& now) {
    return pixels_changed(before, now) > 460 * 640 / 2;
}

// Whether a page is drawn: inside the window's outline its material is one colour until then.
inline bool page_drawn(const std::string& pixels) {
    constexpr std::size_t stride = 460 * 3;
    if (pixels.size() < 640 * stride) return false;
    const std::size_t first = 40 * stride + 20 * 3;
    for (std::size_t row = 40; row < 620; row += 7)
        for (std::size_t col = 20; col < 440; col += 7)
            if (pixels.compare(row * stride + col * 3, 3, pixels, first, 3) != 0) return true;
    return false;
}

// Waits until the window has stayed the same for `rest` while showing what `wanted` accepts (the
// page has finished drawing it).
template <class Wanted>
bool wait_for_still(GdkDisplay* display, ProgramWindow& ui, Wanted wanted, std::chrono::milliseconds limit,
                    std::chrono::milliseconds rest = std::chrono::milliseconds(300)) {
    std::string last;
    auto last_change = std::chrono::steady_clock::now();
    return wait_until(
        [&] {
            std::string now = window_pixels(display, ui);
            if (now != last) {
                last = std::move(now);
                last_change = std::chrono::steady_clock::now();
                return false;
            }
            return wanted(last) && std::chrono::steady_clock::now() - last_change >= rest;
        },
        limit, std::chrono::milliseconds(50));
}

// The first page drawn and at rest: it has finished its first drawing and takes input. The other
// module pages start loading once it is on screen, and their loading can still repaint a few
// pixels of its icons, so the rest asked for is longer than a click's.
// Its first drawing waits for the web content process to start and load the page, whose pace is
// the machine's (a page that never draws fails however long this is); `limit` bounds what the
// page does once it has drawn: finishing its drawing and coming to rest.
inline bool wait_for_page(GdkDisplay* display, ProgramWindow& ui, std::chrono::milliseconds limit) {
    constexpr std::chrono::seconds first_drawing{90};
    if (!wait_until([&] { return page_drawn(window_pixels(display, ui)); }, first_drawing,
                    std::chrono::milliseconds(50)))
        return false;
    return wait_for_still(display, ui, page_drawn, limit, std::chrono::seconds(2));
}

}  // namespace testsupport
