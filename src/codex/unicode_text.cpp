#include "codex/unicode_text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

#include "core/text.hpp"

namespace codex {

namespace {

// The code point at byte `i` of `s` and the byte after it; invalid bytes count as non-space.
UChar32 next_code_point(std::string_view s, std::size_t& i) {
    UChar32 c = 0;
    auto len = static_cast<std::int32_t>(s.size());
    auto pos = static_cast<std::int32_t>(i);
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), pos, len, c);
    i = static_cast<std::size_t>(pos);
    return c;
}

}  // namespace

std::string_view unicode_trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        UChar32 c = next_code_point(text, next);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::size_t end = text.size();
    // Walk forward remembering where the last non-space code point ended.
    std::size_t i = begin, last_end = begin;
    while (i < end) {
        UChar32 c = next_code_point(text, i);
        if (c < 0 || !u_isUWhiteSpace(c)) last_end = i;
    }
    return text.substr(begin, last_end - begin);
}

std::string unicode_lower(std::string_view text) {
    // Plain ASCII, as file names of session logs are, lower-cases the same without the round trip
    // through UTF-16 (which a walk over many thousands of names would pay for each).
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string lower(text);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return lower;
    }
    std::string valid = core::utf8_valid(text);
    UErrorCode err = U_ZERO_ERROR;
    std::int32_t n16 = 0;
    u_strFromUTF8(nullptr, 0, &n16, valid.data(), static_cast<std::int32_t>(valid.size()), &err);
    std::vector<UChar> src(static_cast<std::size_t>(n16) + 1);
    err = U_ZERO_ERROR;
    u_strFromUTF8(src.data(), static_cast<std::int32_t>(src.size()), &n16, valid.data(),
                  static_cast<std::int32_t>(valid.size()), &err);
    if (U_FAILURE(err)) return valid;

    std::vector<UChar> low(static_cast<std::size_t>(n16) * 3 + 1);
    err = U_ZERO_ERROR;
    std::int32_t nl = u_strToLower(low.data(), static_cast<std::int32_t>(low.size()), src.data(),
                                   n16, "", &err);
    if (U_FAILURE(err)) return valid;

    std::string out(static_cast<std::size_t>(nl) * 3 + 1, '\0');
    std::int32_t n8 = 0;
    err = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &n8, low.data(), nl, &err);
    if (U_FAILURE(err)) return valid;
    out.resize(static_cast<std::size_t>(n8));
    return out;
}

}  // namespace codex
