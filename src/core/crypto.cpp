/*
 * Wraps OpenSSL for SHA-256, standard base64 and random bytes. sha256_hex formats the 32 bytes
 * from sha256_raw, while Sha256 keeps one EVP digest context from construction to destruction, fed
 * by update and finalized by hex, so every update must come before hex. random_bytes turns to the
 * kernel's getrandom when OpenSSL fails and calls fatal_error when that fails too.
 */
#include "core/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>

#include "core/runlog.hpp"

namespace core {

std::string sha256_raw(std::string_view data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string sha256_hex(std::string_view data) {
    static const char digits[] = "0123456789abcdef";
    std::string raw = sha256_raw(data);
    std::string out;
    out.reserve(raw.size() * 2);
    for (unsigned char c : raw) {
        // High half of each byte first: 0xa5 becomes "a5".
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256::hex() {
    static const char digits[] = "0123456789abcdef";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(digits[md[i] >> 4]);
        out.push_back(digits[md[i] & 15]);
    }
    return out;
}

std::string base64_encode(std::string_view data) {
    // Room for whole 4-character groups, one per started 3 bytes: 5 bytes give 8 characters; the
    // string is then cut to the count EVP_EncodeBlock returns.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Padded base64 comes in whole 4-character groups, so any other length is refused before
    // decoding.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    for (std::size_t i = 0; i < text.size() - pad; ++i) {
        char c = text[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '/';
        if (!ok) return std::nullopt;
    }
    if (text.empty()) return std::string();
    // Three bytes per group before the padding is taken off: "QQ==" decodes to 3 bytes, trimmed by
    // 2 to one.
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    if (n == 0) return out;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) == 1) return out;
    // OpenSSL could not seed itself; ask the kernel directly before giving up.
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked, so reading continues from the count so far; an
    // interrupted call is retried.
    while (got < n) {
        ssize_t r = getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            fatal_error("no secure random source is available");
        }
        got += static_cast<std::size_t>(r);
    }
    return out;
}

}  // namespace core
