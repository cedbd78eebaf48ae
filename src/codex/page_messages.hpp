// Builders of the Codex page's host messages (JSON objects whose first key is `type`). Toast and
// log texts are cleaned for the user here, so no key or home path reaches the page.
#pragma once

#include <string_view>

#include "core/json_fwd.hpp"
#include "modkit/page_messages.hpp"

namespace codex {

// Toasts and log lines pass through sanitize_error_text.
extern const modkit::TextRules kCodexText;

core::Json toast_message(std::string_view text, bool error);
core::Json log_message(std::string_view text, std::string_view level);
// A log line built only from fixed words and already cleaned texts; sent as it is, so that plain
// English lines are not turned into the generic failure sentence.
core::Json plain_log_message(std::string_view text, std::string_view level);
using modkit::progress_message;
using modkit::status_message;
using modkit::step_message;

}  // namespace codex
