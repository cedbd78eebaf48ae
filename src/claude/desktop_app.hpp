// Claude Desktop as an installed application: the context the open and install operations share,
// the bundle's signature and architecture check, outside commands with a time limit, stopping
// every running copy, and opening it in gateway mode with its window shown by `tarnwick`.
//
// Every call blocks (child processes, waits); run it on a pool thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "claude/app_state.hpp"
#include "core/json_fwd.hpp"
#include "core/result.hpp"

namespace claude {

struct ClaudeInstallContext {
    std::filesystem::path home;                 // claude_user_home
    std::filesystem::path install_record_path;  // data folder / "claude-install.json"
    // One progress message "正在处理 Claude" with the text as meta (percent only when given).
    std::function<void(const std::string& text, bool has_percent, double percent)> report;
    std::atomic<bool>* awaiting_browser_download = nullptr;  // the module's flag
};

core::Result<ClaudeInstallContext> claude_install_context(const AppHandle& app, AppState& state);

// Where Claude Desktop may be installed, in search order: the home's Applications, then the
// system's (below the Claude side's test root in test mode).
std::vector<std::filesystem::path> claude_app_candidates(const ClaudeInstallContext& context);
// "^<bundle>/Contents/" with every extended-regular-expression metacharacter escaped.
std::string claude_process_pattern(const std::filesystem::path& bundle);

// Runs the program with LC_ALL=C and LANG=en_US.UTF-8 added, for at most `limit`; the answer is
// its standard output followed by its standard error (invalid UTF-8 replaced). Errors:
// "系统操作超时，请重试。", "系统操作失败（<exit code or -1>）：<output>", or the system's text
// when it cannot be started.
core::Result<std::string> run_system_command(const std::filesystem::path& program, const std::vector<std::string>& args,
                                             std::chrono::milliseconds limit = std::chrono::seconds(1800));

// Claude Desktop's code signature (Developer ID of its maker) and its arm64 slice, checked with
// codesign and lipo. On a system without those tools the check refuses with their texts.
core::Status verify_claude_bundle(const std::filesystem::path& bundle);

// Sends TERM to every process of the current user running from inside one of the candidates and
// waits (up to 100 checks, 100 ms apart) until none is left.
core::Status stop_claude_app(const ClaudeInstallContext& context);

// Finds and checks Claude Desktop, stops it when its configuration must change (always on a
// restart), points it at the imported gateway profile, opens it and waits through `tarnwick`
// for its main window. The answer is the helper's window status with `gateway` added.
core::Result<core::Json> open_claude_app(const ClaudeInstallContext& context, AppState& state, bool restart);

// `tarnwick` beside the program: <folder of the running program>/../Resources/tarnwick.
core::Result<std::filesystem::path> claude_window_helper_path();

}  // namespace claude
