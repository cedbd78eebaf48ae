// Starting, finding and quitting outside apps given by their bundle folder (X.app). Here a
// bundle is a folder whose program is "Contents/MacOS/<X>": opening it starts that program
// detached (or brings the running one to the front), and quitting it sends TERM to the
// processes that were started from that program. Processes are matched by the program path of
// their command line, not by the file it resolves to: a bundle program that is a link to a
// shared runtime must not reach the runtime's other users.
//
// Every call blocks briefly (a /proc walk, a fork); run it on a pool thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace platform {

// "<bundle>/Contents/MacOS/<bundle name without .app>".
std::filesystem::path bundle_executable(const std::filesystem::path& bundle);

// The current user's live processes (zombies do not count: an app that quit must not look
// running because nobody has reaped it yet) that were started as `program`: the first word of
// their command line (made absolute against their working folder) names it, the folders on
// either side resolved, the file name itself not. Ascending. An error when /proc cannot be read.
core::Result<std::vector<int>> processes_started_as(const std::filesystem::path& program);

// Why an open or quit did not happen: the system could not look or act at all (NotStarted), or
// it acted and the app refused (Failed).
enum class BundleFailure { NotStarted, Failed };
struct BundleError {
    BundleFailure kind;
    std::string text;  // the system's own words, for logs only
};
using BundleStatus = std::optional<BundleError>;  // nothing: done

// Starts the bundle's program detached; when it already runs, its windows are brought to the
// front instead (best effort: without a display nothing more happens).
BundleStatus open_app_bundle(const std::filesystem::path& bundle);

// Sends TERM to every process of the bundle's program; nothing running is success.
BundleStatus quit_app_bundle(const std::filesystem::path& bundle);

}  // namespace platform
