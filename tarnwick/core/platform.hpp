// What the window helper needs from the system: the running applications, their on-screen
// windows, a few requests to an application, and a clock whose waiting lets pending work happen.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

namespace fs = std::filesystem;

// A window's frame in screen coordinates.
struct Bounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// One on-screen window as the system's window list gives it. Layer 0 holds ordinary
// application windows; menus, pop-ups and other floating surfaces sit on other layers.
struct WindowRecord {
    std::int32_t owner_pid = 0;
    int layer = 0;
    Bounds bounds;
};

// One running application as the system lists it. Either path may be unknown.
struct RunningApp {
    std::int32_t pid = 0;
    std::optional<fs::path> bundle_path;
    std::optional<fs::path> executable_path;
};

// Called once when a launch request has been handled, possibly on another thread;
// holds the system's text when the launch failed.
using LaunchCompletion = std::function<void(std::optional<std::string> error)>;

class Platform {
public:
    virtual ~Platform() = default;
    // The running applications of the current user, in the order the system gives them.
    virtual std::vector<RunningApp> running_applications() = 0;
    virtual bool is_hidden(const RunningApp& app) = 0;
    virtual bool is_terminated(const RunningApp& app) = 0;
    // Asks the application to hide all of its windows.
    virtual void hide(const RunningApp& app) = 0;
    // Undoes a hide; does nothing when the application is not hidden.
    virtual void unhide(const RunningApp& app) = 0;
    // Brings every window of the application to the front and gives it the focus.
    virtual void activate_all_windows(const RunningApp& app) = 0;
    // Every on-screen window, frontmost first.
    virtual std::vector<WindowRecord> on_screen_windows() = 0;
    // Asks the system to open the application bundle at `app` (absolute, symbolic links kept)
    // and bring it to the front; does not wait for the result.
    virtual void open_application(const fs::path& app, LaunchCompletion done) = 0;
};

class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;
    virtual ~Clock() = default;
    virtual time_point now() = 0;
    // Waits until `until`, letting the system deliver what is pending meanwhile.
    virtual void run_loop_until(time_point until) = 0;
};

class SteadyClock final : public Clock {
public:
    time_point now() override;
    void run_loop_until(time_point until) override;
};

}  // namespace tarnwick
