// Small UTF-8 text helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// `text` with every invalid UTF-8 sequence replaced by U+FFFD, so it can go into JSON safely.
std::string utf8_valid(std::string_view text);
// Whether `text` is valid UTF-8 as it is (utf8_valid would return it unchanged), without a copy.
bool utf8_is_valid(std::string_view text);
// The first `max_chars` Unicode scalar values of valid UTF-8 `text`.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);
// The number of Unicode scalar values in valid UTF-8 `text`.
std::size_t utf8_length(std::string_view text);

// `prefix` + `text`, unless `text` already begins with the prefix's words (the prefix without
// its closing colon): "操作失败：" and "操作失败，请稍后重试。" give the text alone, never
// "操作失败：操作失败，请稍后重试。".
std::string with_prefix(std::string_view prefix, std::string_view text);

}  // namespace core
