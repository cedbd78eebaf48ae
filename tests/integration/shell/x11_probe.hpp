// A few questions about the windows of a private X display, asked the way a user's desktop
// would see them (the shell tests and the start-up benchmark never include X11 headers themselves).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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
    // Whether any pixel of the window's content differs from fully transparent black.
    bool painted(std::uint64_t window);
    // Whether any window titled `title` is painted.
    bool any_painted(const std::string& title);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace x11probe
