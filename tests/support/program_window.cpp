/*
 * Starts the built program as a child on a given X display and drives its window by running
 * xdotool, each call a separate process with DISPLAY set to that display. wait_for_window stores
 * the window id that click_at targets, so it must succeed first. The test-mode constructor puts
 * the program's data and single-instance socket below data_root.
 */
#include "program_window.hpp"

#include <algorithm>

namespace testsupport {

using namespace std::chrono_literals;

// command -v prints a path only when xdotool is on PATH, so empty output means it is missing.
bool ProgramWindow::xdotool_available() { return !run({"/bin/sh", "-c", "command -v xdotool"}).out.empty(); }

ProgramWindow::ProgramWindow(const std::string& display, const fs::path& data_root) : display_(display) {
    Child::Options o;
    o.env["DISPLAY"] = display;
    o.env["MORVEL_TEST_APPDATA"] = data_root.string();
    o.env["MORVEL_TEST_SINGLE_INSTANCE_SOCKET"] = (data_root / "si.sock").string();
    // The test drives the window itself: the built-in self-test must not take it over.
    o.env["MORVEL_TEST_NO_SELFTEST_RUN"] = "1";
    program_ = std::make_unique<Child>(std::vector<std::string>{binary_path("src/morvelpro").string()}, o);
}

ProgramWindow::ProgramWindow(const std::string& display, OutsideTestMode) : display_(display) {
    Child::Options o;
    o.env["DISPLAY"] = display;
    // nullopt removes the variable even when the test's own environment sets it, so the program
    // cannot inherit test mode.
    o.env["MORVEL_TEST_APPDATA"] = std::nullopt;
    program_ = std::make_unique<Child>(std::vector<std::string>{binary_path("src/morvelpro").string()}, o);
}

bool ProgramWindow::wait_for_window(std::chrono::milliseconds limit) {
    const bool found = wait_until([&] {
        window_ = xdo({"search", "--name", "^Morvel Pro$"});
        // A search may list several ids, one per line; only the first is kept.
        if (auto nl = window_.find('\n'); nl != std::string::npos) window_.resize(nl);
        return !window_.empty();
    }, limit);
    if (found) xdo({"windowactivate", "--sync", window_});
    return found;
}

std::string ProgramWindow::xdo(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    Child::Options o;
    o.env["DISPLAY"] = display_;
    // A run still going after 10 s is terminated, and its partial output is returned.
    return run(args, o, 10s).out;
}

void ProgramWindow::click_at(int x, int y) {
    xdo({"mousemove", "--sync", "--window", window_, std::to_string(x), std::to_string(y), "click", "1"});
}

bool ProgramWindow::click_until(int x, int y, const std::function<bool()>& opened, std::chrono::milliseconds limit,
                                std::chrono::milliseconds per_try) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        click_at(x, y);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Each wait is capped by the time left, clamped at zero: with limit 12 s and per_try 5 s
        // the tries wait 5, 5, then 2 s.
        if (wait_until(opened, std::min(per_try, std::max(left, 0ms)), 50ms)) return true;
    }
    // One last check catches a change that came right at the deadline.
    return opened();
}

void ProgramWindow::keys(std::vector<std::string> names) {
    names.insert(names.begin(), "key");
    xdo(names);
}

void ProgramWindow::type(const std::string& text) { xdo({"type", "--delay", "20", text}); }

}  // namespace testsupport
