// Hashes, base64 and random bytes (OpenSSL).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace core {

std::string sha256_raw(std::string_view data);  // 32 raw bytes
std::string sha256_hex(std::string_view data);  // 64 lower-case hex digits

// SHA-256 over data fed in pieces, for files too large to hold whole.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view data);
    // 64 lower-case hex digits of everything fed so far; ends the computation.
    std::string hex();

private:
    void* ctx_;  // EVP_MD_CTX
};

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view data);
// Standard alphabet; padding required, no white space; nothing for any invalid input.
std::optional<std::string> base64_decode(std::string_view text);

// `n` bytes from the system's secure random source.
std::string random_bytes(std::size_t n);

}  // namespace core
