/*
 * Checks that save_codex_settings writes a fixed pretty JSON layout, and that version_component
 * reads a VersionSplit's dot-separated pieces as numbers until it yields nothing.
 */
#include <gtest/gtest.h>

#include "codex/settings_file.hpp"
#include "codex/version.hpp"
#include "test_support.hpp"

namespace {

TEST(CodexSettingsFile, IsPrettyJsonInKeyOrderWithFinalNewline) {
    testsupport::TempDir dir;
    const auto path = dir / "codex" / "settings.json";
    // The quote in the username checks escaping; the expected text fixes two-space indent, key
    // order and the final newline.
    ASSERT_TRUE(codex::save_codex_settings(path, {"https://relay.example", "a\"b", 9333}).ok());
    EXPECT_EQ(testsupport::read_file(path),
              "{\n  \"baseUrl\": \"https://relay.example\",\n  \"username\": \"a\\\"b\",\n"
              "  \"debugPort\": 9333\n}\n");
}

TEST(VersionComponent, ReadsPiecesAsNumbers) {
    struct Case {
        const char* text;
        std::vector<std::int64_t> want;
    };
    // A piece that is empty, partly non-numeric, too large for int64, led by a space or doubly
    // signed reads as 0; one leading sign is allowed. Trailing empty pieces still count, and empty
    // text gives one 0.
    const std::vector<Case> cases = {
        {"1.2.10", {1, 2, 10}},
        {"26.1x.3", {26, 0, 3}},
        {"", {0}},
        {"+3.-2..", {3, -2, 0, 0}},
        {"99999999999999999999.1", {0, 1}},
        {" 1.+-1", {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        codex::VersionSplit pieces(c.text);
        std::vector<std::int64_t> got;
        while (auto n = codex::version_component(pieces)) got.push_back(*n);
        EXPECT_EQ(got, c.want);
    }
}

}  // namespace
