// The one entry of the Codex page's actions: keeps the module's long operations apart with its
// two busy flags, brackets exclusive operations with "launcher-operation" messages, runs the
// action and turns a failure into a toast, a log line and the command's error.
#pragma once

#include <string_view>

#include "codex/app_handle.hpp"
#include "core/json_fwd.hpp"
#include "core/result.hpp"

namespace codex {

struct AppState;

// Busy refusals resolve successfully after their toast; a failed action returns its cleaned text.
core::Status dispatch_codex_action(const AppHandle& app, AppState& state, const core::Json& payload);

}  // namespace codex
