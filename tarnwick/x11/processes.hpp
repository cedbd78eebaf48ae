// Linux processes as running applications: listing, end detection and detached launch.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tarnwick/core/platform.hpp"

namespace tarnwick {

// The current user's processes in ascending id order, each with the path of its executable
// (the kernel's resolved path, or an absolute first word of its command line when that
// cannot be read). No bundle path: a Linux process has none.
std::vector<RunningApp> user_processes();

// True when the process is gone or only a zombie is left.
bool process_ended(std::int32_t pid);

// Starts `executable` with no arguments in a session of its own, detached from our standard
// streams and with "/" as its folder. Returns the system's text when it cannot be started.
std::optional<std::string> launch_detached(const fs::path& executable);

}  // namespace tarnwick
