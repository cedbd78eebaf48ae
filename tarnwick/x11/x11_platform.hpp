// The window helper's platform on Linux: processes from /proc, windows from the X server.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "tarnwick/core/platform.hpp"

namespace tarnwick {

// An application's windows are the top-level client windows whose _NET_WM_PID names its
// process. On-screen means viewable; override-redirect windows (menus, tooltips) are reported
// on a layer other than 0. Hiding withdraws the viewable windows and marks them, so that
// showing maps exactly those again; activation goes through the window manager when there
// is one.
class X11Platform final : public Platform {
public:
    // Connects to the display named by $DISPLAY; null with `error` set when that fails.
    static std::unique_ptr<X11Platform> connect(std::string& error);
    ~X11Platform() override;
    X11Platform(const X11Platform&) = delete;
    X11Platform& operator=(const X11Platform&) = delete;

    std::vector<RunningApp> running_applications() override;
    bool is_hidden(const RunningApp& app) override;
    bool is_terminated(const RunningApp& app) override;
    void hide(const RunningApp& app) override;
    void unhide(const RunningApp& app) override;
    void activate_all_windows(const RunningApp& app) override;
    std::vector<WindowRecord> on_screen_windows() override;
    // Starts the bundle's executable unless the application already runs (then showing it is
    // all that is asked).
    void open_application(const fs::path& app, LaunchCompletion done) override;

private:
    struct Impl;
    explicit X11Platform(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::thread launch_;
};

}  // namespace tarnwick
