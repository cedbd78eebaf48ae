#include "codex/app_handle.hpp"

#include "codex/page_messages.hpp"
#include "core/json.hpp"

namespace codex {

modkit::PageMessages codex_messages(const AppHandle& app) { return {app.emit, kCodexText}; }

void emit_codex_message(const AppHandle& app, const core::Json& message) { codex_messages(app).raw(message); }

void send_codex_toast(const AppHandle& app, std::string_view text, bool error) {
    codex_messages(app).toast(text, error);
}

void write_codex_log(const AppHandle& app, std::string_view text, std::string_view level) {
    codex_messages(app).log(text, level);
}

void send_codex_status(const AppHandle& app, std::string_view text) { codex_messages(app).status(text); }

void send_codex_progress(const AppHandle& app, std::string_view label, unsigned percent, std::string_view meta,
                         bool indeterminate, bool done, bool error) {
    codex_messages(app).progress(label, percent, meta, indeterminate, done, error);
}

}  // namespace codex
