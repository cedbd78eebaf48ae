#include "codex/balance_loop.hpp"

#include "account/operations.hpp"
#include "account/store.hpp"
#include "codex/app_state.hpp"
#include "codex/page_monitor.hpp"
#include "core/runtime.hpp"
#include "core/sanitize.hpp"
#include "modkit/balance_loop.hpp"

namespace codex {
namespace {

struct RefreshOutcome {
    core::Status status;
    std::string balance_text;
};

// The request runs with the account lock held, so it never overlaps another account operation.
RefreshOutcome refresh_once(AppState& state) {
    RefreshOutcome outcome;
    auto account = state.account->lock();
    outcome.status = account::refresh_balance(*account, state.client);
    if (outcome.status) outcome.balance_text = account->balance_text;
    return outcome;
}

}  // namespace

void codex_balance_loop(const AppHandle& app, std::shared_ptr<AppState> state, std::chrono::milliseconds period) {
    modkit::run_balance_loop<AppState>(
        state, {period, /*first_at_once=*/true, [app](AppState& held, const core::Status& refreshed) {
                    if (refreshed) {
                        push_codex_balance(app, held);
                    } else {
                        write_codex_log(app, "自动刷新余额失败：" + core::sanitize_error_text(refreshed.error()),
                                        "error");
                    }
                }});
}

void quiet_balance_refresh_task(const AppHandle& app, std::shared_ptr<AppState> state) {
    core::spawn([app, state] {
        RefreshOutcome outcome = refresh_once(*state);
        if (outcome.status) push_codex_balance(app, *state);
    });
}

void refresh_balance_task(const AppHandle& app, std::shared_ptr<AppState> state, std::string label) {
    core::spawn([app, state, label = std::move(label)] {
        RefreshOutcome outcome = refresh_once(*state);
        if (outcome.status) {
            push_codex_balance(app, *state);
            write_codex_log(app, "余额已刷新：" + outcome.balance_text, "ok");
        } else {
            write_codex_log(app, label + "：" + core::sanitize_error_text(outcome.status.error()), "error");
        }
    });
}

}  // namespace codex
