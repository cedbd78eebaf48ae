// Starting and restarting ZCode from its page.
#pragma once

#include "core/result.hpp"
#include "zcode/app_state.hpp"

namespace zcode {

// Opens the installed ZCode. With `restart`, a running ZCode is first asked to quit and the wait
// checks (state.quit_wait) until its process is gone; one that stays fails the action and is not
// opened again. Sends the status, toast and log line of the outcome on success.
core::Status restart_zcode(const AppHandle& app, AppState& state, bool restart);

}  // namespace zcode
