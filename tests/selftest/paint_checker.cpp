// Checks that a screenshot shows a painted page where the program's window is:
//   paint_checker <screenshot.png> <x> <y>
// The area of the smallest window (360 x 520) from (x, y) must hold a drawn page: many colours,
// no single colour covering nearly all of it, and light and dark parts (text on a background).
// Exit 0 when it does; otherwise 1 with the reason on standard output.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

int fail(const std::string& text) {
    std::printf("%s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fail("usage: paint_checker <screenshot.png> <x> <y>");
    GError* error = nullptr;
    GdkPixbuf* shot = gdk_pixbuf_new_from_file(argv[1], &error);
    if (!shot) {
        std::string why = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return fail(std::string("the screenshot cannot be read: ") + why);
    }
    const int x0 = std::atoi(argv[2]), y0 = std::atoi(argv[3]);
    const int width = gdk_pixbuf_get_width(shot), height = gdk_pixbuf_get_height(shot);
    const int x1 = std::min(width, x0 + 360), y1 = std::min(height, y0 + 520);
    if (x0 < 0 || y0 < 0 || x1 - x0 < 100 || y1 - y0 < 100) {
        g_object_unref(shot);
        return fail("the window lies outside the screenshot");
    }
    const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
    const guchar* pixels = gdk_pixbuf_read_pixels(shot);
    std::map<unsigned, long> colours;
    long samples = 0;
    int darkest = 255 * 3, lightest = 0;
    for (int y = y0; y < y1; y += 2) {
        for (int x = x0; x < x1; x += 2) {
            const guchar* p = pixels + static_cast<long>(y) * stride + x * channels;
            ++colours[(p[0] << 16) | (p[1] << 8) | p[2]];
            darkest = std::min(darkest, p[0] + p[1] + p[2]);
            lightest = std::max(lightest, p[0] + p[1] + p[2]);
            ++samples;
        }
    }
    g_object_unref(shot);
    long most = 0;
    for (const auto& [colour, n] : colours) most = std::max(most, n);
    char summary[160];
    std::snprintf(summary, sizeof summary, "%zu colours, the commonest on %ld of %ld samples, brightness %d to %d",
                  colours.size(), most, samples, darkest, lightest);
    if (colours.size() < 16) return fail(std::string("the window shows no page (too few colours): ") + summary);
    if (most * 100 > samples * 92) return fail(std::string("the window is nearly one flat colour: ") + summary);
    if (lightest - darkest < 150) return fail(std::string("the window shows no contrast (no text): ") + summary);
    return 0;
}
