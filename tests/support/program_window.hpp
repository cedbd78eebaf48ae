// The real program under an X server of the test's own, driven through its main window as a user
// would: pointer and keys through xdotool. Tests check what the program stores and sends, since
// its pages cannot be read from outside.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace testsupport {

class ProgramWindow {
public:
    static bool xdotool_available();

    // Starts the built program on `display` in test mode with `data_root` as its data folder.
    ProgramWindow(const std::string& display, const fs::path& data_root);
    // Starts it outside test mode: its data below $HOME, its keychain the session bus's Secret
    // Service, its single-instance socket the one of the machine (so run it inside a private bus
    // with a home of its own, and never beside another such launch).
    struct OutsideTestMode {};
    ProgramWindow(const std::string& display, OutsideTestMode);

    // Finds the window "Morvel Pro" and brings it to the front.
    bool wait_for_window(std::chrono::milliseconds limit);
    const std::string& window() const { return window_; }
    Child& program() { return *program_; }

    // Runs xdotool with `args` on the display; its standard output.
    std::string xdo(std::vector<std::string> args);
    // Clicks at a point of the window's content (points from its top left corner). Nothing
    // waits here: the caller waits for what the click does (a file, the drawn window).
    void click_at(int x, int y);
    // Clicks, then waits until `opened()` holds. A click that reaches the page before it takes
    // input goes nowhere, so while nothing has changed after `per_try` the click is repeated;
    // whether it ever held within `limit`.
    bool click_until(int x, int y, const std::function<bool()>& opened, std::chrono::milliseconds limit,
                     std::chrono::milliseconds per_try = std::chrono::seconds(5));
    // Presses keys by their X names ("Return", "Tab", "Down"). The X server delivers them, and the
    // page handles them, in the order sent, so nothing waits between keys.
    void keys(std::vector<std::string> names);
    // Types text into the focused field.
    void type(const std::string& text);

private:
    std::string display_;
    std::unique_ptr<Child> program_;
    std::string window_;
};

}  // namespace testsupport
