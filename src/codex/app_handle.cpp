#include "codex/app_handle.hpp"

#include "codex/page_messages.hpp"

namespace codex {

void emit_codex_message(const AppHandle& app, const core::Json& message) {
    if (app.emit) (void)app.emit(message);
}

void send_codex_toast(const AppHandle& app, std::string_view text, bool error) {
    emit_codex_message(app, toast_message(text, error));
}

void write_codex_log(const AppHandle& app, std::string_view text, std::string_view level) {
    emit_codex_message(app, log_message(text, level));
}

void send_codex_status(const AppHandle& app, std::string_view text) { emit_codex_message(app, status_message(text)); }

void send_codex_progress(const AppHandle& app, std::string_view label, unsigned percent, std::string_view meta,
                         bool indeterminate, bool done, bool error) {
    emit_codex_message(app, progress_message(label, percent, meta, indeterminate, done, error));
}

std::string json_str_or(const core::Json& payload, std::string_view key, std::string_view fallback) {
    if (const core::Json* v = core::json_get(payload, key); v && v->is_string()) return v->get<std::string>();
    return std::string(fallback);
}

}  // namespace codex
