// The background balance refresh every module runs for as long as its state lives. The loop is
// the same for all three; each module passes in its period, whether the first refresh comes at
// once, and how it reports a pass.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "account/store.hpp"
#include "core/http.hpp"
#include "core/result.hpp"

namespace modkit {

// One balance refresh under the account's lock, so it never overlaps another account operation;
// nothing when signed out (no request is made).
std::optional<core::Status> refresh_when_signed_in(account::AccountStore& store, const core::HttpClient& client);

template <class State>
struct BalanceLoopRules {
    std::chrono::milliseconds period;
    bool first_at_once = false;  // else the first refresh comes one period after the start
    // After every pass that refreshed: the refresh's result.
    std::function<void(State& state, const core::Status& refreshed)> report;
};

// Runs the passes on the periodic runner's grid (one at a time, missed ticks skipped). The loop
// holds the state weakly and ends once it is released. `State` has `account` (a shared
// AccountStore pointer) and `client`.
template <class State>
void run_balance_loop(const std::shared_ptr<State>& state, BalanceLoopRules<State> rules);

namespace detail {
void run_balance_passes(std::chrono::milliseconds period, bool first_at_once, std::function<bool()> pass);
}

template <class State>
void run_balance_loop(const std::shared_ptr<State>& state, BalanceLoopRules<State> rules) {
    std::weak_ptr<State> weak = state;
    detail::run_balance_passes(rules.period, rules.first_at_once, [weak, report = std::move(rules.report)] {
        auto held = weak.lock();
        if (!held) return false;
        if (auto refreshed = refresh_when_signed_in(*held->account, held->client); refreshed && report)
            report(*held, *refreshed);
        return true;
    });
}

}  // namespace modkit
