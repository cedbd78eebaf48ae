/*
 * Makes a version 4 UUID from sixteen random bytes by forcing the version and variant bits, then
 * spelling each byte as two lowercase hex digits.
 */
#include "core/ids.hpp"

#include "core/crypto.hpp"

namespace core {

std::string uuid_v4() {
    std::string b = random_bytes(16);
    b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 layout of 36 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        auto c = static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace core
