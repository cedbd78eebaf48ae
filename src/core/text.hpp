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

// A text from outside (a server's name or message) as a page shows it: without control
// characters (C0, DEL, C1), line and paragraph separators and the bidirectional controls (marks,
// embeddings, overrides, isolates), which could hide or reorder what the user reads; bytes that
// are not UTF-8 become U+FFFD. Stored values stay as received.
std::string visible_text(std::string_view text);

// `text` without its final full stop ("。"), for a sentence that continues after it: "无法打开：" +
// reason + "。请重试。" must not read "。。" when the reason is a whole sentence.
std::string_view without_full_stop(std::string_view text);

}  // namespace core
