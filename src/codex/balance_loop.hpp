// The Codex side's balance refreshes: a loop for the whole run, a quiet refresh when the page
// starts and a reporting one after a sign-in. Each asks the relay server for the balance while
// holding the shared account's lock and then pushes the figures to the Codex page.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "codex/app_handle.hpp"

namespace codex {

struct AppState;

inline constexpr std::chrono::milliseconds kBalancePeriod{15000};

// Refreshes now and then on a `period` grid for as long as the process runs; a pass that overruns
// skips the ticks it missed. Passes while signed out send and request nothing. A failure is
// logged "自动刷新余额失败：<text>". The loop ends when the state is released.
void codex_balance_loop(const AppHandle& app, std::shared_ptr<AppState> state,
                        std::chrono::milliseconds period = kBalancePeriod);

// One refresh in the background; a failure is dropped.
void quiet_balance_refresh_task(const AppHandle& app, std::shared_ptr<AppState> state);

// One refresh in the background, logged "余额已刷新：<balance>" or "<label>：<error>".
void refresh_balance_task(const AppHandle& app, std::shared_ptr<AppState> state, std::string label);

}  // namespace codex
