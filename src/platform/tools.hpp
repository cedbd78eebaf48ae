// Runs the outside command-line tools (open, pgrep, ps, kill, id, osascript, hdiutil, codesign,
// lipo, ditto, curl, screencapture) from an argv list, never through a shell. Each tool name
// maps to an absolute path; on Linux to the real tool where one exists, else to a clear failure.
// In test mode only, the folder named by MORVEL_TEST_TOOLS is searched first.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace platform {

struct ToolOptions {
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) the environment
    std::chrono::milliseconds timeout{60000};
    std::optional<std::string> stdin_data;
    std::optional<std::filesystem::path> cwd;
};

struct ToolResult {
    int exit_status = -1;  // the exit code; -1 when ended by a signal or the time limit
    int signal = 0;        // the ending signal, 0 if none
    bool timed_out = false;
    std::string out;
    std::string err;
    bool success() const { return exit_status == 0 && !timed_out; }
};

// The absolute path the tool name maps to, or the Chinese failure text when it has none here.
core::Result<std::filesystem::path> tool_path(const std::string& tool);

// Runs the tool. An error means it could not be started (no mapping, not executable);
// a tool that ran and failed is a ToolResult with its status and output.
core::Result<ToolResult> run_tool(const std::string& tool, const std::vector<std::string>& args,
                                  const ToolOptions& options = {});

// Runs any program by absolute path (for programs of our own bundle and the outside apps).
core::Result<ToolResult> run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     const ToolOptions& options = {});

// Hands a folder, file or address to the desktop's default handler (`open TARGET`), without
// waiting for what it starts and without a time limit on it (run_tool does the same for that
// form of `open`). A failure holds the launch's own reason in Chinese; a scripted fake `open` of
// the tests is run and waited for, and its error output (trailing line breaks removed), else
// "无法打开：<target>", is the failure.
core::Status open_with_system(const std::string& target);

// Starts a program detached (its own session, output to /dev/null) and returns its pid.
core::Result<int> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace platform
