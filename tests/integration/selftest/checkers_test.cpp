// The self-test's checkers must be able to fail: a screenshot without a painted page and a window
// without the transparent material are refused with a reason on standard output. (Their passing
// side is the full self-test run, where they check the real window.)
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <functional>

#include "test_support.hpp"

namespace ts = testsupport;
using namespace std::chrono_literals;

namespace {

// A 800 x 700 screenshot drawn by `paint` (x, y -> 0xRRGGBB).
void write_png(const ts::fs::path& path, const std::function<unsigned(int, int)>& paint) {
    GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 800, 700);
    const int stride = gdk_pixbuf_get_rowstride(image);
    guchar* pixels = gdk_pixbuf_get_pixels(image);
    for (int y = 0; y < 700; ++y)
        for (int x = 0; x < 800; ++x) {
            const unsigned c = paint(x, y);
            guchar* p = pixels + y * stride + x * 3;
            p[0] = (c >> 16) & 0xff;
            p[1] = (c >> 8) & 0xff;
            p[2] = c & 0xff;
        }
    ASSERT_TRUE(gdk_pixbuf_save(image, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(image);
}

// A dark page with light "text" strokes and a shaded card in a window at (100, 50), 460 wide.
unsigned page(int x, int y) {
    if (x < 100 || y < 50 || x >= 560) return 0x2e8b57;  // the desktop around the window
    if (y > 120 && y < 300 && x > 130 && x < 420) return 0x20252f + ((x * 7 + y * 3) % 40);  // card shading
    if ((y / 12) % 3 == 0 && (x * 5 + y) % 7 < 3) return 0xf2f2f2;                          // text
    return 0x15181d;
}

TEST(SelfTestCheckers, ThePaintCheckerRefusesAScreenshotWithoutAPaintedPage) {
    ts::TempDir dir;
    const auto checker = ts::binary_path("tests/selftest/paint_checker").string();
    write_png(dir / "page.png", page);
    write_png(dir / "flat.png", [](int, int) { return 0x15181dU; });
    write_png(dir / "two-tone.png", [](int x, int) { return x % 2 ? 0x15181dU : 0x16191eU; });
    write_png(dir / "pale.png", [](int x, int y) { return 0x707070U + ((x * 3 + y * 5) % 48) * 0x010101U; });

    struct Case {
        std::string file, x, y;
        int status;
        std::string says;
    };
    for (const Case& c : {Case{"page.png", "100", "50", 0, ""},
                          Case{"flat.png", "100", "50", 1, "too few colours"},
                          Case{"two-tone.png", "100", "50", 1, "too few colours"},
                          Case{"pale.png", "100", "50", 1, "no contrast"},
                          // The window is not where the page is drawn: only the desktop is seen.
                          Case{"page.png", "560", "50", 1, "too few colours"},
                          Case{"page.png", "790", "50", 1, "outside the screenshot"},
                          Case{"missing.png", "100", "50", 1, "cannot be read"}}) {
        SCOPED_TRACE(c.file + " at " + c.x + "," + c.y);
        auto r = ts::run({checker, (dir / c.file).string(), c.x, c.y});
        EXPECT_EQ(r.status, c.status) << r.out;
        if (!c.says.empty()) EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
}

TEST(SelfTestCheckers, TheMaterialCheckerRefusesAnOpaqueWindowAndAMissingOne) {
    ts::XServer x(true);
    ts::Child::Options o;
    o.env["DISPLAY"] = x.display();
    ts::TempDir root;
    const auto checker = ts::binary_path("tests/selftest/material_checker").string();

    ts::Child window({ts::binary_path("tests/fakes/x11window/x11window").string(), "--window", "460x640"}, o);
    ASSERT_TRUE(ts::wait_until([&] { return !window.out().empty(); }, 10s)) << window.err();
    // Mapped and managed: the window manager lists it once it has taken it.
    ts::RunResult r;
    ASSERT_TRUE(ts::wait_until(
        [&] {
            r = ts::run({checker, std::to_string(window.pid()), root.path().string(), "460"}, o);
            return r.out.find("no window") == std::string::npos;
        },
        10s, 100ms))
        << r.out;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("no alpha channel"), std::string::npos) << r.out;

    r = ts::run({checker, "999999", root.path().string(), "460"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("no window of process 999999"), std::string::npos) << r.out;
}

}  // namespace
