// The one entry of the Codex page's actions: keeps the module's long operations apart with its
// two busy flags, brackets exclusive operations with "launcher-operation" messages, runs the
// action and turns a failure into a toast, a log line and the command's error.
#pragma once

#include <string_view>

#include "codex/app_handle.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace codex {

struct AppState;

// Actions that still run while a conversation operation holds history_busy.
bool passes_history_operation(std::string_view action);
// Actions that run only after taking operation_busy.
bool is_exclusive_action(std::string_view action);
// Conversation operations, refused while operation_busy is set.
bool is_history_action(std::string_view action);

// Busy refusals resolve successfully after their toast; a failed action returns its cleaned text.
core::Status dispatch_codex_action(const AppHandle& app, AppState& state, const core::Json& payload);

}  // namespace codex
