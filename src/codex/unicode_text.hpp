// Unicode-aware trimming and lower-casing of UTF-8 text (ICU).
#pragma once

#include <string>
#include <string_view>

namespace codex {

// `text` without leading and trailing characters of the Unicode White_Space property.
std::string_view unicode_trim(std::string_view text);
// Full Unicode lower-casing (context-sensitive, e.g. a final sigma); invalid UTF-8 is replaced
// by U+FFFD first.
std::string unicode_lower(std::string_view text);

}  // namespace codex
