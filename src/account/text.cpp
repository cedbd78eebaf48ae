/*
 * Trims Unicode white space from both ends of UTF-8 text. Characters are decoded from the front,
 * and from the back by stepping back to each lead byte.
 */
#include "account/text.hpp"

#include <cstdint>

#include "core/text.hpp"

namespace account {
namespace {

bool is_white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The code point starting at text[i] and its length in bytes; an invalid byte counts as one
// non-space character.
std::uint32_t decode(std::string_view text, std::size_t i, std::size_t& len) {
    auto b = static_cast<unsigned char>(text[i]);
    // The lead byte alone sets the length. A stray continuation byte, or a sequence cut off by the
    // end of the text, becomes U+FFFD and never counts as space.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) {
        len = 1;
        return 0xFFFD;
    }
    std::uint32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    len = n;
    return c;
}

}  // namespace

std::string trim_space(std::string_view text) {
    std::size_t begin = 0, len = 0;
    while (begin < text.size() && is_white_space(decode(text, begin, len))) begin += len;
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        if (!is_white_space(decode(text, start, len)) || start + len != end) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

}  // namespace account
