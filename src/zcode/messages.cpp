/*
 * Every page message goes through a modkit::PageMessages built on each call from the app's emit
 * function and kZcodeText, so toasts and log lines share the same sanitizing rules.
 * emit_zcode_account_state publishes the shared account's current balance message.
 * zcode_payload_text reads trimmed string members out of page payloads.
 */
#include "zcode/messages.hpp"

#include "account/text.hpp"
#include "core/json.hpp"
#include "core/sanitize.hpp"
#include "modkit/balance.hpp"

namespace zcode {

const modkit::TextRules kZcodeText{core::sanitize_error_text, core::sanitize_error_text};

modkit::PageMessages zcode_messages(const AppHandle& app) { return {app.emit, kZcodeText}; }

void emit_zcode_message(const AppHandle& app, const core::Json& message) { zcode_messages(app).raw(message); }

void send_zcode_toast(const AppHandle& app, std::string_view text, bool error) {
    zcode_messages(app).toast(text, error);
}

void write_zcode_log(const AppHandle& app, std::string_view text, std::string_view level) {
    zcode_messages(app).log(text, level);
}

void send_zcode_status(const AppHandle& app, std::string_view text) { zcode_messages(app).status(text); }

void emit_zcode_account_state(const AppHandle& app, AppState& state) {
    emit_zcode_message(app, modkit::current_balance_message(*state.account));
}

std::string zcode_payload_text(const core::Json& payload, std::string_view key, std::string_view fallback) {
    const core::Json* member = core::json_get(payload, key);
    // A number, null or object under the key gives the fallback exactly as passed; only a string
    // member is trimmed.
    if (!member || !member->is_string()) return std::string(fallback);
    return account::trim_space(member->get<std::string>());
}

}  // namespace zcode
