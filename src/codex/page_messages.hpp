// Builders of the Codex page's host messages (JSON objects whose first key is `type`). Toast and
// log texts are cleaned for the user here, so no key or home path reaches the page.
#pragma once

#include <string_view>

#include "core/json.hpp"

namespace codex {

core::Json toast_message(std::string_view text, bool error);
core::Json log_message(std::string_view text, std::string_view level);
// A log line built only from fixed words and already cleaned texts; sent as it is, so that plain
// English lines are not turned into the generic failure sentence.
core::Json plain_log_message(std::string_view text, std::string_view level);
core::Json status_message(std::string_view text);
core::Json progress_message(std::string_view label, unsigned percent, std::string_view meta,
                            bool indeterminate, bool done, bool error);
core::Json step_message(std::string_view id, std::string_view state);

}  // namespace codex
