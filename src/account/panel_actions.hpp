// The top-up branches that every module page's host carries ("open-topup", "calculate-topup",
// "create-topup-payment"), with each module's rules for the payment address, the payment window
// and its texts. The module handlers call them; the Codex side through its AppHandle::topup.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "account/operations.hpp"
#include "account/store.hpp"
#include "core/http.hpp"
#include "core/json_fwd.hpp"
#include "core/result.hpp"
#include "platform/payment_window.hpp"

namespace account {

// The account server the pages and settings start from.
inline constexpr const char* kDefaultServiceUrl = "https://api.morvelpro.top";

struct TopupRules {
    std::string payment_page;  // "codex/payment.html"
    std::string window_title;
    int width = 820;
    int height = 760;
    // Claude: https only, any host. Codex and ZCode: http or https, never a loopback host name.
    bool https_only = false;
    std::string rejected_url_text;    // wrong scheme, user name or password, or a refused host
    std::string unparsable_url_text;  // the address does not parse
    std::string window_failure_text;  // empty: the platform's text, cleaned
    std::string opened_toast;         // after "topup-payment-opened" (not an error); empty: none
    std::string opened_log;           // level "ok"; empty: none
    // A failed payment also shows its reason as an error toast. Off where the module fails the
    // call instead (Claude), whose dispatcher shows the same text.
    bool toast_payment_failure = true;
    std::function<std::string(std::string_view)> clean;  // the module's cleaning of error texts
};

// The rules of the three modules ("codex", "zcode", "claude"); an unknown name gets Codex's.
TopupRules topup_rules(std::string_view module);

using PaymentWindowOpener = std::function<core::Status(const platform::PaymentWindowSpec& spec)>;

struct TopupHost {
    std::function<void(const core::Json& message)> emit;  // on the module's host-message event
    PaymentWindowOpener open_payment_window;              // replaces an open payment window
};

bool is_topup_action(std::string_view action);

// Runs one top-up branch with the shared account locked around each server call. Every failure
// reaches the page as a "topup-error" message; the result carries the same cleaned text for the
// module that also fails its call (Claude). An action that is none of the three fails with
// "未知操作。" and emits nothing.
core::Status run_topup_action(const TopupRules& rules, AccountStore& account, const core::HttpClient& client,
                              const TopupHost& host, std::string_view action, const core::Json& payload);

// The payment address check of a module: success, or the module's text.
core::Status check_payment_url(const TopupRules& rules, std::string_view url);

// The payment window's initialisation script: "window.__MORVEL_PAYMENT__ = " + compact
// {"url","fields"} + ";", safe to embed whatever the texts hold.
std::string payment_init_script(const TopupPayment& payment);

}  // namespace account
