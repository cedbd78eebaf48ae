/*
 * Tests several small core helpers: local RFC 3339 timestamps under a chosen TZ, the shape and
 * distinctness of UUID v4 strings, SHA-256 and Base64 test vectors, and with_prefix. ScopedTz
 * changes the environment variable through ScopedEnv and calls tzset so the C library rereads it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <regex>
#include <string>

#include "core/crypto.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono;

// TZ set for the object's life, with the C library told each time.
class ScopedTz {
public:
    // tzset runs after the variable is set, because the C library caches the zone until told to
    // reread it.
    explicit ScopedTz(const char* tz) {
        env_.emplace("TZ", std::string(tz));
        ::tzset();
    }
    ~ScopedTz() {
        // The environment is restored first and only then reread, so later tests see the original
        // zone.
        env_.reset();
        ::tzset();
    }

private:
    // Held in an optional so the destructor can restore the variable at a chosen point, before its
    // own tzset call.
    std::optional<testsupport::ScopedEnv> env_;
};

// The fraction takes 3, 6 or 9 digits, the fewest that hold it exactly: 250 ms gives .250 and 1 ns
// gives .000000001. A whole second has no fraction. A POSIX zone such as CST-8 lies east of UTC,
// so it prints +08:00, and NST+3:30 prints -03:30.
TEST(TimeFormat, Rfc3339LocalWithOffsetAndFraction) {
    struct Case {
        const char* tz;
        nanoseconds since_epoch;
        const char* expected;
    };
    const auto base = seconds(1700000000);
    const Case cases[] = {
        {"UTC0", base, "2023-11-14T22:13:20+00:00"},
        {"CST-8", base + milliseconds(250), "2023-11-15T06:13:20.250+08:00"},
        {"CST-8", base + microseconds(123456), "2023-11-15T06:13:20.123456+08:00"},
        {"CST-8", base + nanoseconds(1), "2023-11-15T06:13:20.000000001+08:00"},
        {"NST+3:30", base + microseconds(1000), "2023-11-14T18:43:20.001-03:30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        ScopedTz tz(c.tz);
        system_clock::time_point tp(duration_cast<system_clock::duration>(c.since_epoch));
        EXPECT_EQ(core::rfc3339_local(tp), c.expected);
    }
    ScopedTz tz("CST-8");
    EXPECT_EQ(core::local_time_text(system_clock::time_point(base), "%Y/%m/%d %H:%M:%S"), "2023/11/15 06:13:20");
}

TEST(Ids, UuidV4Shape) {
    // Lower-case hex with the version digit 4 and a variant digit of 8, 9, a or b.
    const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::string a = core::uuid_v4(), b = core::uuid_v4();
    EXPECT_TRUE(std::regex_match(a, shape)) << a;
    EXPECT_TRUE(std::regex_match(b, shape)) << b;
    EXPECT_NE(a, b);
}

TEST(Crypto, KnownVectors) {
    EXPECT_EQ(core::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(core::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(core::sha256_raw("abc").size(), 32u);
    // The raw digest is 32 bytes, and its first byte matches the first hex pair of the hex form.
    EXPECT_EQ(static_cast<unsigned char>(core::sha256_raw("abc")[0]), 0xba);

    // RFC 4648 test vectors plus raw bytes, both ways.
    const std::pair<std::string, std::string> b64[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto& [raw, text] : b64) {
        SCOPED_TRACE(text);
        EXPECT_EQ(core::base64_encode(raw), text);
        EXPECT_EQ(core::base64_decode(text), raw);
    }
    // Decoding refuses a length that is not a multiple of 4, characters outside the alphabet,
    // misplaced padding, and any white space.
    for (const char* bad : {"Zm9", "Zm9v!", "Z===", "Zg=a", "=Zg=", "Zm 9v", "Zm9v\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(core::base64_decode(bad), std::nullopt);
    }
}

// A text that already opens with the prefix's words, even when followed by other punctuation, is
// returned unchanged. An empty text gives the prefix alone, and an empty prefix gives the text.
TEST(Text, APrefixIsNeverSaidTwice) {
    EXPECT_EQ(core::with_prefix("操作失败：", "无法写入 a.json：磁盘空间不足，请清理磁盘后重试。"),
              "操作失败：无法写入 a.json：磁盘空间不足，请清理磁盘后重试。");
    EXPECT_EQ(core::with_prefix("操作失败：", "操作失败，请稍后重试。"), "操作失败，请稍后重试。");
    EXPECT_EQ(core::with_prefix("操作失败：", "操作失败：x"), "操作失败：x");
    EXPECT_EQ(core::with_prefix("Error: ", "Error reading"), "Error reading");
    EXPECT_EQ(core::with_prefix("失败：", ""), "失败：");
    EXPECT_EQ(core::with_prefix("", "x"), "x");
}

}  // namespace
