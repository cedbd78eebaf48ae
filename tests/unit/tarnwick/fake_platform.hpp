// A scripted platform and a clock that advances only when the helper waits: each wait is one
// poll, and the script may change what the platform shows before the poll looks.
#pragma once

#include <functional>
#include <vector>

#include "tarnwick/core/platform.hpp"

namespace tarnwick::testing {

class FakePlatform final : public Platform {
public:
    std::vector<RunningApp> apps;
    std::vector<WindowRecord> windows;  // frontmost first
    bool hidden = false;
    bool terminated = false;
    std::function<void()> on_hide;  // the application's reaction to a hide request

    int hides = 0, unhides = 0, activations = 0, window_fetches = 0;
    std::vector<fs::path> opened;
    LaunchCompletion launch_done;  // kept until the script completes the launch

    std::vector<RunningApp> running_applications() override { return apps; }
    bool is_hidden(const RunningApp&) override { return hidden; }
    bool is_terminated(const RunningApp&) override { return terminated; }
    void hide(const RunningApp&) override {
        ++hides;
        if (on_hide) on_hide();
    }
    void unhide(const RunningApp&) override { ++unhides; }
    void activate_all_windows(const RunningApp&) override { ++activations; }
    std::vector<WindowRecord> on_screen_windows() override {
        ++window_fetches;
        return windows;
    }
    void open_application(const fs::path& app, LaunchCompletion done) override {
        opened.push_back(app);
        launch_done = std::move(done);
    }
};

class FakeClock final : public Clock {
public:
    time_point t{};
    int polls = 0;
    std::function<void(int poll)> on_poll;  // runs during wait number `poll` (from 1)

    time_point now() override { return t; }
    void run_loop_until(time_point until) override {
        t = until;
        ++polls;
        if (on_poll) on_poll(polls);
    }
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t - time_point{});
    }
};

}  // namespace tarnwick::testing
