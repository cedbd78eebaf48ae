// The Claude page's actions: the dispatcher the shell routes them to, the action bodies, the
// page messages ("ostrel:host-message") and the background balance refresh.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "claude/app_state.hpp"
#include "core/json_fwd.hpp"
#include "core/result.hpp"
#include "modkit/actions.hpp"
#include "modkit/page_messages.hpp"

namespace claude {

// Checks the calling window and its page's origin, gates the exclusive actions with the busy
// flag, runs the action and shows a failure as a redacted error toast and log line, which is
// also the call's error.
core::Status dispatch_claude_action(const AppHandle& app, const std::string& window_label,
                                    const std::string& window_url, AppState& state, const core::Json& payload);

using ActionCall = modkit::ActionCall<AppHandle, AppState>;
using ActionTable = modkit::ActionTable<ActionCall>;

// The Claude page's actions: handler, exclusive flag (busy_flag) and group of each.
const ActionTable& claude_actions();

core::Status handle_claude_action(const AppHandle& app, AppState& state, const std::string& action,
                                  const core::Json& payload);

// Toasts and log lines have API keys redacted; the toast also carries its text as `text`.
extern const modkit::TextRules kClaudeText;
// The Claude page's messages, with its text rules.
modkit::PageMessages claude_messages(const AppHandle& app);

void emit_claude_message(const AppHandle& app, const core::Json& message);
// {type "toast", text, message, error} with the text redacted.
void send_claude_toast(const AppHandle& app, std::string_view text, bool error);
void send_claude_status(const AppHandle& app, std::string_view text);
// {type "log", message, level} to the page, and the same line with its time into
// diagnostics/安装记录.log of the data folder (owner-only). A failure there fails nothing; the
// first of a run of failures is shown on the page as an error log line.
void write_claude_log(const AppHandle& app, const AppState& state, std::string_view text, std::string_view level);

// {type "progress", label, percent (null when none), meta, indeterminate (no percent), done, error}
void send_claude_progress(const AppHandle& app, std::string_view label, std::optional<double> percent,
                          std::string_view meta, bool done, bool error);
// write_claude_log at level "info".
void log_claude_info(const AppHandle& app, const AppState& state, std::string_view text);

// Refreshes the balance and sends it to the page; the error is refresh_balance's.
core::Status refresh_claude_account(const AppHandle& app, AppState& state);
// Every 60 s, the first one 60 s after the call: a quiet refresh when signed in.
void claude_balance_refresh_task(const AppHandle& app, std::shared_ptr<AppState> state,
                                 std::chrono::milliseconds period = std::chrono::seconds(60));

}  // namespace claude
