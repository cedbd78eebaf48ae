// The Codex page's actions once the dispatcher has let them through: page start-up, window
// requests, the Codex side of the account operations (its settings file and saved password),
// opening the account site and Codex's folders, route selection and the official-login switch.
#pragma once

#include <string>
#include <string_view>

#include "codex/app_handle.hpp"
#include "core/json_fwd.hpp"
#include "core/result.hpp"
#include "modkit/actions.hpp"

namespace codex {

struct AppState;

// The status text sent when the page has started, and (after "Brisant ") the ready log line.
inline constexpr const char* kReadyText = "macOS 桌面外壳已加载，启动器就绪";

using ActionCall = modkit::ActionCall<AppHandle, AppState>;
using ActionTable = modkit::ActionTable<ActionCall>;

// The Codex page's actions: handler, exclusive flag (operation_busy) and group of each.
const ActionTable& codex_actions();

// Runs one action (the payload's `action` member names it). The error is the raw failure text;
// the dispatcher cleans it and reports it.
core::Status handle_codex_action(const AppHandle& app, AppState& state, const core::Json& payload);

// Hands an http or https address (checked and normalised) to the system's default opener.
core::Status open_site(std::string_view url);

}  // namespace codex
