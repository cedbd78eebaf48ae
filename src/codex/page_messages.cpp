/*
 * Binds the shared modkit message builders to the Codex text rules, so toast and log texts pass
 * through sanitize_error_text; plain_log_message alone uses default-constructed TextRules.
 */
#include "codex/page_messages.hpp"

#include "core/json.hpp"
#include "core/sanitize.hpp"

namespace codex {

const modkit::TextRules kCodexText{core::sanitize_error_text, core::sanitize_error_text};

core::Json toast_message(std::string_view text, bool error) { return modkit::toast_message(kCodexText, text, error); }

core::Json log_message(std::string_view text, std::string_view level) {
    return modkit::log_message(kCodexText, text, level);
}

core::Json plain_log_message(std::string_view text, std::string_view level) {
    return modkit::log_message(modkit::TextRules{}, text, level);
}

}  // namespace codex
