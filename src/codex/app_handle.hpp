// What the Codex module needs of the application around it (the shell lends it at start-up):
// the Codex page's host-message event, the main window, and the shared top-up actions. Also
// the small emitters through which every Codex part talks to the Codex page.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/json_fwd.hpp"
#include "core/result.hpp"
#include "modkit/page_messages.hpp"
#include "modkit/window_command.hpp"

namespace codex {

using modkit::WindowCommand;

struct AppHandle {
    // Emits a host message on "brisant:host-message"; callers ignore its failure.
    std::function<core::Status(const core::Json& message)> emit;
    // Runs a window request on the main window; a missing window is success. The error is the
    // shell's text.
    std::function<core::Status(WindowCommand command)> window;
    // The shared top-up branches ("open-topup", "calculate-topup", "create-topup-payment") with
    // the Codex page's rules; they report through page messages.
    std::function<core::Status(const std::string& action, const core::Json& payload)> topup;
    // Asks the user to confirm in a native warning dialog (OK and Cancel) with this title and
    // text; true only for OK. Missing: nothing can be confirmed.
    std::function<bool(const std::string& title, const std::string& text)> confirm;
};

// The Codex page's messages, with its text rules.
modkit::PageMessages codex_messages(const AppHandle& app);
// Emits `message` on the Codex page's event; a failed emit is ignored.
void emit_codex_message(const AppHandle& app, const core::Json& message);
// {type "toast", message, error}; the text is cleaned with sanitize_error_text.
void send_codex_toast(const AppHandle& app, std::string_view text, bool error);
// {type "log", message, level} with level "info", "ok" or "error"; the text is cleaned.
void write_codex_log(const AppHandle& app, std::string_view text, std::string_view level);
// {type "status", text}, unchanged.
void send_codex_status(const AppHandle& app, std::string_view text);
// {type "progress", label, percent, meta, indeterminate, done, error}, unchanged.
void send_codex_progress(const AppHandle& app, std::string_view label, unsigned percent, std::string_view meta,
                         bool indeterminate, bool done, bool error);

}  // namespace codex
