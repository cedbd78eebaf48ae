// ZCode's app on this system and the system tools run on it: finding the installed app,
// running a tool with the ZCode side's texts, the architecture check, opening and quitting.
// Every call blocks (child processes); run it on a pool thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace zcode {

// "/Applications" (in test mode the folder "Applications" below the test data root).
std::filesystem::path zcode_system_applications_dir();

// The installed app: "/Applications/ZCode.app", then "<home>/Applications/ZCode.app", the first
// whose "Contents/MacOS/ZCode" is a regular file (links followed). The home folder's error is
// returned even when the app exists.
core::Result<std::optional<std::filesystem::path>> find_zcode_app();

// Runs the program directly with its output captured; the standard output when it exits with
// status 0, "无法执行 macOS 系统操作。" when it cannot be run, else
// "macOS 系统操作未完成，请检查应用权限或安装包。". The tool's own words never reach the user.
core::Result<std::string> run_macos_command(const std::filesystem::path& program, const std::vector<std::string>& args);

// Success when the app's executable holds an "arm64" slice (lipo -archs).
core::Status check_zcode_arch(const std::filesystem::path& app);

// Whether a process named exactly "ZCode" runs (as pgrep -x matches names); "无法检查 ZCode 进程。" when that
// cannot be checked.
core::Result<bool> zcode_process_running();

// The system's open of the app (started detached, or brought to the front when it runs) and the
// request to quit it (TERM to the processes of its program), with run_macos_command's texts.
core::Status open_zcode_app(const std::filesystem::path& app);
core::Status request_zcode_quit(const std::filesystem::path& app);

}  // namespace zcode
