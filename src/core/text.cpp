/*
 * Checks and repairs UTF-8 one byte position at a time. valid_sequence measures a single
 * well-formed sequence, and utf8_valid, utf8_is_valid and visible_text all walk the text with it.
 * utf8_prefix and utf8_length only count bytes that are not continuation bytes, so they rely on
 * input that is already valid. visible_text first repairs the text with utf8_valid, then decodes
 * each sequence and drops the hidden controls.
 */
#include "core/text.hpp"

#include <cstdint>

namespace core {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid there.
std::size_t valid_sequence(std::string_view s, std::size_t i) {
    // Bytes are read as unsigned so that comparisons with 0x80 and above work whether plain char
    // is signed or not.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 can only start overlong two-byte forms, so they are left out. Stray
    // continuation bytes (0x80–0xBF) and 0xF5 and above fall to the else branch and give 0.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; for example, a final "\xE4\xB8" gives
    // 0.
    if (i + n > s.size()) return 0;
    // Only the second byte has the narrowed range. For example, E0 80 80 (an overlong U+0000)
    // fails because 0x80 < 0xA0.
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    // Later bytes need only the 10xxxxxx continuation pattern.
    for (std::size_t k = 2; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    }
    return n;
}

}  // namespace

std::string utf8_valid(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t n = valid_sequence(text, i);
        if (n) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            // Only the bad byte is skipped, so scanning picks up again at the next byte. A
            // truncated E4 B8 at the end becomes two U+FFFD: E4 fails, then the lone B8 fails.
            out.append("\xEF\xBF\xBD");  // U+FFFD for one bad byte
            ++i;
        }
    }
    return out;
}

bool utf8_is_valid(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Runs of ASCII are the common case in logs: step over them without the sequence check.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = valid_sequence(text, i);
        if (!n) return false;
        i += n;
    }
    return true;
}

// Counts lead bytes and, on reaching lead byte number max_chars+1, returns the bytes before it, so
// a sequence is never cut. For example, "aéb" with max_chars 2 gives "aé" (3 bytes).
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == max_chars) return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::string with_prefix(std::string_view prefix, std::string_view text) {
    std::string_view words = prefix;
    for (std::string_view colon : {std::string_view("："), std::string_view(":"), std::string_view(": ")}) {
        if (words.ends_with(colon)) {
            words.remove_suffix(colon.size());
            break;
        }
    }
    // Without the empty check, a prefix that is only a colon would leave words empty, every text
    // would start with it, and the prefix would never be added.
    if (!words.empty() && text.starts_with(words)) return std::string(text);
    std::string out(prefix);
    out += text;
    return out;
}

namespace {

bool is_hidden_control(std::uint32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The code point of the valid sequence of `len` bytes at s[i].
std::uint32_t code_point(std::string_view s, std::size_t i, std::size_t len) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte keeps 5, 4 or 3 payload bits for lengths 2, 3 and 4, and each continuation
    // byte adds 6. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    std::uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    return c;
}

}  // namespace

std::string visible_text(std::string_view text) {
    const std::string valid = utf8_valid(text);
    std::string out;
    out.reserve(valid.size());
    // After utf8_valid every position starts a valid sequence, so len is never 0 and i always
    // advances. U+FFFD is not a hidden control, so repaired bytes stay visible.
    for (std::size_t i = 0; i < valid.size();) {
        const std::size_t len = valid_sequence(valid, i);
        // Tab and newline are below 0x20, so they are removed too.
        if (!is_hidden_control(code_point(valid, i, len))) out.append(valid, i, len);
        i += len;
    }
    return out;
}

// Only one trailing "。" is removed; an ASCII "." is kept.
std::string_view without_full_stop(std::string_view text) {
    constexpr std::string_view stop = "。";
    if (text.size() >= stop.size() && text.substr(text.size() - stop.size()) == stop)
        text.remove_suffix(stop.size());
    return text;
}

}  // namespace core
