/*
 * Pushes the shared account's balance into the Codex page by evaluating a script expression, and
 * runs the monitor as a self-rescheduling chain of delayed tasks. Each task first checks that its
 * session is still the published generation, then runs one cycle: push, re-inject and push again
 * on failure, and on even ticks verify the mount as well. A shared MonitorRun carries the tick and
 * the consecutive failure count between tasks; a good cycle resets the count, and reaching
 * max_failures ends the chain through on_end.
 */
#include "codex/page_monitor.hpp"

#include <algorithm>
#include <utility>

#include "account/state.hpp"
#include "account/store.hpp"
#include "codex/app_handle.hpp"
#include "codex/app_state.hpp"
#include "codex/cdp_attach.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "modkit/balance.hpp"

namespace codex {
using core::Json;

namespace {

constexpr const char* kBalanceExpressionHead =
    "(function(s){try{window.__codexLauncherBalanceState=s;window.__codexLauncherLastBalance=s.loggedIn?(s."
    "balanceText||'$--'):'';if(typeof window.__codexLauncherRenderBalance==='function'){window."
    "__codexLauncherRenderBalance(s);return true;}return false;}catch(e){return false;}})(";

struct MonitorRun {
    PageMonitor monitor;
    std::uint32_t tick = 0;
    std::uint8_t failures = 0;
};

core::Status push(MonitorRun& run) { return push_balance_to_page(run.monitor.session, *run.monitor.state->account); }

// One cycle; whether it succeeded.
bool cycle(MonitorRun& run) {
    const CdpSession& session = run.monitor.session;
    ++run.tick;
    core::Status pushed = push(run);
    if (!pushed) {
        auto injected = inject_page_script(session, run.monitor.page_script);
        pushed = injected ? push(run) : core::Status(core::fail(injected.error()));
    }
    // Odd ticks (1, 3, ...) only push; even ticks also verify the mount, so with the default 3 s
    // period the check runs every 6 s.
    if (run.tick % 2 == 1) return pushed.ok();
    if (verify_page_mount(session)) return pushed.ok();
    if (!inject_page_script(session, run.monitor.page_script)) return false;
    return push(run).ok();
}

void end(MonitorRun& run, MonitorEnd why) {
    if (run.monitor.on_end) run.monitor.on_end(why);
}

void schedule(std::shared_ptr<MonitorRun> run) {
    auto period = run->monitor.timing.period;
    core::spawn_after(period, [run = std::move(run)]() mutable {
        auto published = run->monitor.state->cdp_session.current();
        // A missing or different published session makes this monitor's session stale, so the
        // chain ends without another cycle.
        if (!published || published->generation != run->monitor.session.generation) {
            end(*run, MonitorEnd::SessionChanged);
            return;
        }
        if (cycle(*run)) {
            run->failures = 0;
        } else {
            // Saturates at 255 so the uint8_t counter cannot wrap back to 0 and hide a long run of
            // failures.
            run->failures = static_cast<std::uint8_t>(std::min(255, run->failures + 1));
            if (run->failures >= run->monitor.timing.max_failures) {
                end(*run, MonitorEnd::TooManyFailures);
                return;
            }
        }
        schedule(std::move(run));
    });
}

}  // namespace

std::string balance_expression(const Json& message) {
    // The message is dumped compactly with invalid UTF-8 replaced, giving head + JSON + ")", a
    // call of the function literal with the message as its argument.
    return kBalanceExpressionHead + message.dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
}

core::Status render_page_balance(const CdpSession& session, const Json& message) {
    auto value = cdp_evaluate(session, balance_expression(message));
    if (!value) return core::fail(value.error());
    if (value->is_boolean() && value->get<bool>()) return {};
    return core::fail(kBalanceWidgetMissing);
}

core::Status push_balance_to_page(const CdpSession& session, account::AccountStore& account) {
    return render_page_balance(session, modkit::current_balance_message(account));
}

void push_codex_balance(const AppHandle& app, AppState& state) {
    emit_codex_message(app, modkit::current_balance_message(*state.account));
    if (auto session = state.cdp_session.current()) (void)push_balance_to_page(*session, *state.account);
}

void monitor_page_session(PageMonitor monitor) {
    auto run = std::make_shared<MonitorRun>();
    run->monitor = std::move(monitor);
    schedule(std::move(run));
}

}  // namespace codex
