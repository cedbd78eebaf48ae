#include "codex/balance_loop.hpp"

#include "account/operations.hpp"
#include "account/store.hpp"
#include "codex/app_state.hpp"
#include "codex/page_monitor.hpp"
#include "core/periodic.hpp"
#include "core/runtime.hpp"
#include "core/sanitize.hpp"

namespace codex {
namespace {

struct RefreshOutcome {
    bool ran = false;  // false: signed out and the pass was skipped
    core::Status status;
    std::string balance_text;
};

// The request runs with the account lock held, so it never overlaps another account operation.
RefreshOutcome refresh_once(AppState& state, bool only_when_signed_in) {
    RefreshOutcome outcome;
    auto account = state.account->lock();
    if (only_when_signed_in && !account->logged_in) return outcome;
    outcome.ran = true;
    outcome.status = account::refresh_balance(*account, state.client);
    if (outcome.status) outcome.balance_text = account->balance_text;
    return outcome;
}

}  // namespace

void codex_balance_loop(const AppHandle& app, std::shared_ptr<AppState> state, std::chrono::milliseconds period) {
    // The loop holds the state weakly: the module state lives for the whole run, and a loop whose
    // state is gone (a test's) simply ends.
    std::weak_ptr<AppState> weak = state;
    core::run_periodic(period, [app, weak] {
        auto state = weak.lock();
        if (!state) return false;
        RefreshOutcome outcome = refresh_once(*state, /*only_when_signed_in=*/true);
        if (!outcome.ran) return true;
        if (outcome.status) {
            push_codex_balance(app, *state);
        } else {
            write_codex_log(app, "自动刷新余额失败：" + core::sanitize_error_text(outcome.status.error()), "error");
        }
        return true;
    });
}

void quiet_balance_refresh_task(const AppHandle& app, std::shared_ptr<AppState> state) {
    core::spawn([app, state] {
        RefreshOutcome outcome = refresh_once(*state, /*only_when_signed_in=*/false);
        if (outcome.status) push_codex_balance(app, *state);
    });
}

void refresh_balance_task(const AppHandle& app, std::shared_ptr<AppState> state, std::string label) {
    core::spawn([app, state, label = std::move(label)] {
        RefreshOutcome outcome = refresh_once(*state, /*only_when_signed_in=*/false);
        if (outcome.status) {
            push_codex_balance(app, *state);
            write_codex_log(app, "余额已刷新：" + outcome.balance_text, "ok");
        } else {
            write_codex_log(app, label + "：" + core::sanitize_error_text(outcome.status.error()), "error");
        }
    });
}

}  // namespace codex
