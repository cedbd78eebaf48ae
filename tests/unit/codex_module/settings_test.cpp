/*
 * Checks the strict settings reader, the loader, the port rule and how the app state is built.
 * parse_codex_settings yields either all three fields or nothing. A wrong type, an out-of-range
 * port, a duplicate key, trailing text or a non-object discards the whole file, while missing keys
 * take the defaults. load_codex_settings turns a missing, damaged or non-regular file into
 * defaults without rewriting it. usable_debug_port applies only where a port is used, so a stored
 * 80 stays 80 in memory.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "account/panel_actions.hpp"
#include "codex/app_state.hpp"
#include "test_support.hpp"

namespace {

using codex::Settings;

struct ParseCase {
    const char* text;
    std::optional<Settings> expected;  // nothing: the whole file is discarded
};

// The fields are given in the struct's order: base URL, user name, port.
Settings with(std::string base, std::string user, std::uint16_t port) { return Settings{base, user, port}; }

TEST(CodexSettings, StrictReadingKeepsOrDiscardsTheWholeFile) {
    const std::string d = account::kDefaultServiceUrl;
    // Ports 0 and 80 parse as stored, but 70000, -1, "9230" and 9230.0 do not. Only whole numbers
    // from 0 to 65535 are read.
    const ParseCase cases[] = {
        {R"({"username":"a"})", with(d, "a", 9230)},
        {R"({"baseUrl":"https://x.test","username":"bob","debugPort":9333})", with("https://x.test", "bob", 9333)},
        {R"({"debugPort":80})", with(d, "", 80)},  // the port rule applies only where a port is used
        {R"({"debugPort":0})", with(d, "", 0)},
        {R"({"debugPort":65535,"extra":[1,2],"nested":{"username":5}})", with(d, "", 65535)},
        {" \n{}\t\n", with(d, "", 9230)},
        {R"({"debugPort":70000})", std::nullopt},
        {R"({"debugPort":-1})", std::nullopt},
        {R"({"debugPort":"9230"})", std::nullopt},
        {R"({"debugPort":9230.0})", std::nullopt},
        {R"({"username":null})", std::nullopt},
        {R"({"baseUrl":7})", std::nullopt},
        {R"({"username":"a","username":"b"})", std::nullopt},
        {R"({"username":"a"} x)", std::nullopt},
        {R"({"username":"a")", std::nullopt},
        {R"(["username"])", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = codex::parse_codex_settings(c.text);
        // Presence must match first. Fields are compared only when both sides hold a value.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->base_url, c.expected->base_url);
        EXPECT_EQ(parsed->username, c.expected->username);
        EXPECT_EQ(parsed->debug_port, c.expected->debug_port);
    }
}

TEST(CodexSettings, LoadFallsBackToDefaultsAndLeavesTheFileAlone) {
    testsupport::TempDir dir;
    const auto file = dir / "settings.json";
    Settings missing = codex::load_codex_settings(file);
    EXPECT_EQ(missing.base_url, account::kDefaultServiceUrl);
    EXPECT_EQ(missing.username, "");
    EXPECT_EQ(missing.debug_port, 9230);

    // A single bad field discards the good user name as well, and the file itself is left
    // unchanged.
    const std::string damaged = R"({"username":"kept","debugPort":"9230"})";
    testsupport::write_file(file, damaged);
    Settings loaded = codex::load_codex_settings(file);
    EXPECT_EQ(loaded.username, "");
    EXPECT_EQ(loaded.debug_port, 9230);
    EXPECT_EQ(testsupport::read_file(file), damaged);
}

// A pipe or a folder at the settings path gives the defaults at once; a blocking read would hang
// the start on the main thread (and every later launch would hand over to the hung one).
TEST(CodexSettings, WhatIsNotARegularFileGivesTheDefaultsWithoutBlocking) {
    testsupport::TempDir dir;
    // A named pipe with no writer: opening it for reading would block.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    std::filesystem::create_directories(dir / "folder.json");
    for (const char* name : {"fifo.json", "folder.json"}) {
        Settings s = codex::load_codex_settings(dir / name);
        EXPECT_EQ(s.base_url, account::kDefaultServiceUrl) << name;
        EXPECT_EQ(s.debug_port, 9230) << name;
    }
    // The pipe is still there, so the loader neither removed nor replaced it.
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo.json"));
}

TEST(CodexSettings, PortRule) {
    // Below 1024 or above 65535, the port falls back to 9230; 1024 and 65535 are kept.
    const std::pair<std::int64_t, std::uint16_t> cases[] = {
        {80, 9230}, {0, 9230}, {1023, 9230}, {1024, 1024}, {9333, 9333}, {65535, 65535}, {65536, 9230}, {-5, 9230},
    };
    for (auto [in, out] : cases) EXPECT_EQ(codex::usable_debug_port(in), out) << in;
}

}  // namespace

namespace {

TEST(CodexAppState, ConstructionReadsTheSavedSettingsAndPlacesCodexFoldersBelowTheHome) {
    testsupport::TempDir root;
    // Under this variable, the home is expected at the data root's codex/home folder, as checked
    // below.
    testsupport::ScopedEnv test_mode("MORVEL_TEST_APPDATA", root.path().string());
    const auto data_dir = root / "codex";
    testsupport::write_file(data_dir / "settings.json", R"({"username":"a","debugPort":80})");
    // A damaged vault item, to show that construction still succeeds.
    testsupport::write_file(data_dir / "keychain" / "token-vault-v2", "{not json");

    auto created = codex::create_codex_app_state(data_dir);
    ASSERT_TRUE(created) << created.error();
    const auto& state = **created;
    EXPECT_EQ(state.data_dir, data_dir);
    EXPECT_EQ(state.settings.username, "a");
    EXPECT_EQ(state.settings.debug_port, 80);  // kept as stored until a login or launch uses it
    EXPECT_EQ(state.settings.base_url, account::kDefaultServiceUrl);
    EXPECT_EQ(state.codex_home, root / "codex" / "home" / ".codex");
    EXPECT_EQ(state.backup_dir, state.codex_home / "backups" / "brisant-conversations");
    // A damaged vault item gives the empty vault and stays as it is until the next save.
    EXPECT_TRUE(state.vault.state.profiles.empty());
    // The empty vault still reports schema version 2.
    EXPECT_EQ(state.vault.state.schema_version, 2u);
    EXPECT_EQ(testsupport::read_file(data_dir / "keychain" / "token-vault-v2"), "{not json");
    // Both busy flags start cleared.
    EXPECT_FALSE(state.history_busy.load());
    EXPECT_FALSE(state.operation_busy.load());
}

}  // namespace
