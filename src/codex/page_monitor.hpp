// The balance inside Codex's page and the monitor that keeps the injected scripts alive.
// The host pushes the shared account's balance message into the page (the composer balance
// button renders it); while Codex is attached, a monitor pushes it every 3 s, checks every
// second cycle that the scripts are mounted, injects them again when Codex replaced its
// document, and ends when the published session changes or after 8 failed cycles in a row.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "codex/cdp_session.hpp"
#include "core/json_fwd.hpp"
#include "core/result.hpp"

namespace account {
class AccountStore;
}

namespace codex {

struct AppHandle;
struct AppState;

inline constexpr const char* kBalanceWidgetMissing = "余额组件尚未挂载。";

// The expression that hands a balance message to the page: it stores the message (and the
// balance text, "" when signed out) in page globals and renders it when the balance button is
// mounted, evaluating to true only then.
std::string balance_expression(const core::Json& message);

// Evaluates the balance expression; "余额组件尚未挂载。" unless the page rendered it.
core::Status render_page_balance(const CdpSession& session, const core::Json& message);

// Pushes the last published balance message (or, before any was published, the one built from
// the stored account) into the page.
core::Status push_balance_to_page(const CdpSession& session, account::AccountStore& account);

// After an account change on the Codex side: the balance message to the Codex page and, when a
// session is published, into Codex's page. Reports nothing.
void push_codex_balance(const AppHandle& app, AppState& state);

struct MonitorTiming {
    std::chrono::milliseconds period{3000};
    unsigned max_failures = 8;  // consecutive failed cycles that end the monitor
};

enum class MonitorEnd { SessionChanged, TooManyFailures };

struct PageMonitor {
    std::shared_ptr<AppState> state;  // its cdp_session slot and shared account
    CdpSession session;               // the monitor's own copy of the watched session
    std::string page_script;          // what to inject when the scripts are gone
    MonitorTiming timing;
    // Told once when the monitor ends (optional).
    std::function<void(MonitorEnd)> on_end;
};

// Starts the monitor as a chain of delayed tasks on the runtime's pool (no thread is held
// between cycles). Returns at once.
void monitor_page_session(PageMonitor monitor);

}  // namespace codex
