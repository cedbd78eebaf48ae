// The host messages of the ZCode page ("tamblin:host-message"), every one with `type` first.
#pragma once

#include <string>
#include <string_view>

#include "core/json_fwd.hpp"
#include "modkit/page_messages.hpp"
#include "zcode/app_state.hpp"

namespace zcode {

// Toasts and log lines pass through sanitize_error_text.
extern const modkit::TextRules kZcodeText;
// The ZCode page's messages, with its text rules.
modkit::PageMessages zcode_messages(const AppHandle& app);
// Emits the message; a failure to emit is ignored.
void emit_zcode_message(const AppHandle& app, const core::Json& message);
// {type "toast", message, error}; the text passes through sanitize_error_text.
void send_zcode_toast(const AppHandle& app, std::string_view text, bool error);
// {type "log", message, level}; levels "info", "ok", "error"; the text is cleaned.
void write_zcode_log(const AppHandle& app, std::string_view text, std::string_view level);
// {type "status", text}.
void send_zcode_status(const AppHandle& app, std::string_view text);
// The balance message of the shared account, as last published.
void emit_zcode_account_state(const AppHandle& app, AppState& state);

// The payload member as text without surrounding white space; a missing or non-text member
// gives the default.
std::string zcode_payload_text(const core::Json& payload, std::string_view key, std::string_view fallback);

}  // namespace zcode
