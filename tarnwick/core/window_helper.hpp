// The window helper's logic: command line, application lookup, the qualifying window, and the
// polling loops of "hide", "show" and "status". Everything system-specific goes through Platform.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/core/platform.hpp"

namespace tarnwick {

inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 64;

inline constexpr const char* text_app_not_found = "Claude application was not found";
inline constexpr const char* text_did_not_hide = "Claude window did not hide";
inline constexpr const char* text_no_visible_window = "Claude has no visible main window";

inline constexpr std::chrono::milliseconds poll_interval{100};
inline constexpr std::chrono::milliseconds hide_deadline{3000};
inline constexpr std::chrono::milliseconds show_deadline{45000};
inline constexpr std::chrono::milliseconds status_deadline{100};

// Smallest size of a window that counts as the application's main window.
inline constexpr double min_window_width = 400;
inline constexpr double min_window_height = 300;

enum class Verb { hide, show, status };

struct Command {
    std::string app_path;  // the first argument, as given
    Verb verb = Verb::status;
};

// Exactly two arguments, the second one of "hide", "show", "status" in this letter case.
std::optional<Command> parse_command_line(const std::vector<std::string>& args);

// The path with symbolic links resolved and ".", ".." and trailing slashes removed,
// made absolute against the current folder.
std::string resolved_path(const fs::path& p);

// The executable inside an application bundle: <bundle>/Contents/MacOS/Claude.
fs::path bundle_executable(const fs::path& bundle);

// The running application that is the bundle at `app_path`: its bundle resolves to the same
// folder, or its executable resolves to the bundle's "Contents/MacOS/Claude".
std::optional<RunningApp> find_application(Platform& platform, const std::string& app_path);

// The bounds of the frontmost on-screen window of `app` on layer 0 that is at least
// 400 x 300.
std::optional<Bounds> visible_window(Platform& platform, const RunningApp& app);

// The one-line answer of "show" and "status" (no newline).
std::string window_status_json(std::int32_t pid, const Bounds& bounds);

// What one run prints and returns.
struct Outcome {
    int status = exit_success;
    std::string out;
    std::string err;
};

Outcome run_command(const Command& command, Platform& platform, Clock& clock);

// Creates the platform, or leaves its failure text in `error` and returns null.
using PlatformFactory = std::function<std::unique_ptr<Platform>(std::string& error)>;

// The whole program: a wrong command line ends with 64 before the platform is created.
Outcome run_helper(const std::vector<std::string>& args, const PlatformFactory& make_platform, Clock& clock);

}  // namespace tarnwick
