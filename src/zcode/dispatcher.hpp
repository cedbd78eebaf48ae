// The ZCode page's actions: the dispatcher the shell routes them to, and the action bodies.
#pragma once

#include <memory>
#include <string>

#include "core/json_fwd.hpp"
#include "core/result.hpp"
#include "modkit/actions.hpp"
#include "zcode/app_state.hpp"

namespace zcode {

// Checks the calling window, gates the long operations with the busy flag and brackets them
// with "launcher-operation", runs the action and reports a failure through page messages
// (step, progress, status, toast, log). Its only error is a window other than "main".
core::Status dispatch_zcode_action(const AppHandle& app, const std::string& window_label, AppState& state,
                                   const core::Json& payload);

using ActionCall = modkit::ActionCall<AppHandle, AppState>;
using ActionTable = modkit::ActionTable<ActionCall>;

// The ZCode page's actions: handler, exclusive flag (busy_flag) and group of each.
const ActionTable& zcode_actions();

// The action body; the error is the action's user text.
core::Status handle_zcode_action(const AppHandle& app, AppState& state, const core::Json& payload);

// One background refresh of the balance when signed in (a failure leaves one log line).
void zcode_balance_refresh(const AppHandle& app, AppState& state);
// The same as a detached task.
void start_zcode_balance_refresh(const AppHandle& app, std::shared_ptr<AppState> state);
// Every 30 s, starting 30 s after the call, for as long as the state lives.
void zcode_balance_loop(const AppHandle& app, std::shared_ptr<AppState> state,
                        std::chrono::milliseconds period = std::chrono::seconds(30));

// Opens an http or https address without user name or password in the default browser.
core::Status open_zcode_site(const std::string& url);

}  // namespace zcode
