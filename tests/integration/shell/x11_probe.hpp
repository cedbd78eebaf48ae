// A few questions about the windows of a private X display, asked the way a user's desktop
// would see them (the shell tests and the start-up benchmark never include X11 headers themselves).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace x11probe {

class Probe {
public:
    explicit Probe(const std::string& display);
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    bool ok() const;
    // Whether a window manager has taken charge of the screen (owns the WM_S<screen> selection);
    // until then nobody acts on requests such as iconify.
    bool window_manager_running();

    // Top-level client windows titled `title`.
    int count(const std::string& title);
    // The first of them, 0 when none.
    std::uint64_t find(const std::string& title);
    bool viewable(std::uint64_t window);
    // Asks the window manager to minimise the window.
    void iconify(std::uint64_t window);
    // The window manager's close request (WM_DELETE_WINDOW).
    void request_close(std::uint64_t window);
    // Whether the window manager shows the window as minimised (WM_STATE iconic).
    bool iconic(std::uint64_t window);

    // Whether a system tray runs (owns the _NET_SYSTEM_TRAY_S<screen> selection).
    bool tray_running();
    // The first icon docked in a tray (a viewable XEmbed client inside another window), 0 if none.
    std::uint64_t docked_icon();
    // Whether a popup menu is shown.
    bool menu_shown();

    // The screen as a user sees it (no compositor: what the server shows is what is drawn).
    // Paints the root window (the desktop) in one colour, 0xRRGGBB.
    void set_root_colour(std::uint32_t rgb);
    // The colour shown at a point of the screen, 0xRRGGBB.
    std::optional<std::uint32_t> screen_pixel(int x, int y);
    // Saves the screen as a PPM picture, for looking at a failure.
    void save_screen(const std::string& path);

    struct Box {
        int x = 0, y = 0, width = 0, height = 0;  // on the screen
    };
    std::optional<Box> geometry(std::uint64_t window);

    // The screen inside a box as a user sees it, 0xRRGGBB per pixel, row by row.
    struct Image {
        int width = 0, height = 0;
        std::vector<std::uint32_t> pixels;
        std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    };
    std::optional<Image> capture(const Box& box);
    // Moves the pointer to the screen's top left corner, so no page under it shows a hover state.
    void park_pointer();
    // Whether a window's picture (as `capture` took it, 460 x 640 points at `scale`) shows a module
    // page: the page's launch button, a light disc centred 48 points above the bottom edge with the
    // darker foot bar on either side of it. The material alone, an empty or black window, and a
    // page not yet drawn show no such disc.
    static bool shows_module_page(const Image& window, int scale = 1);
    // Asks for a new size of the window (the window manager carries it out).
    void resize(std::uint64_t window, int width, int height);

    // An invisible (input-only) window over the whole screen below every other window, which
    // counts the button presses that reach it.
    std::uint64_t create_click_catcher();
    void lower(std::uint64_t window);
    // Button presses the catcher received so far, as screen points.
    std::vector<Box> presses(std::uint64_t catcher);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace x11probe
