// The keychain items' test-mode form: one plain file per item below the test roots, and the
// Secret Service never touched in test mode. The session bus points at nothing, so any call that
// reached the keychain would fail and show up as a non-zero status.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "account/keychain_items.hpp"
#include "platform/keychain.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

struct Item {
    const char* name;
    std::function<std::optional<std::string>()> read;
    std::function<account::KeychainOutcome(const std::string&)> write;
    std::function<account::KeychainOutcome()> remove;
    fs::path file;  // expected test-mode file
};

class KeychainTestFiles : public ::testing::Test {
protected:
    TempDir morvel_root, claude_root, bus_dir;
    ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (bus_dir / "no-such-bus").string()};
    ScopedEnv morvel{"MORVEL_TEST_APPDATA", morvel_root.path().string()};
    ScopedEnv claude{"OSTREL_TEST_APPDATA", claude_root.path().string()};

    std::vector<Item> items() const {
        using namespace account;
        return {
            {"codex", [] { return read_codex_keychain("token-vault-v2"); },
             [](const std::string& d) { return write_codex_keychain("token-vault-v2", d); },
             [] { return delete_codex_keychain("token-vault-v2"); }, morvel_root / "codex/keychain/token-vault-v2"},
            {"zcode", [] { return read_zcode_keychain("settings-password-v2"); },
             [](const std::string& d) { return write_zcode_keychain("settings-password-v2", d); },
             [] { return delete_zcode_keychain("settings-password-v2"); },
             morvel_root / "zcode/keychain/settings-password-v2"},
            {"claude", [] { return read_claude_keychain("tokens-native-v1"); },
             [](const std::string& d) { return write_claude_keychain("tokens-native-v1", d); },
             [] { return delete_claude_keychain("tokens-native-v1"); }, claude_root / "test-tokens-native-v1.json"},
        };
    }
};

TEST_F(KeychainTestFiles, EachServiceReadsWritesAndDeletesItsOwnFile) {
    for (const auto& item : items()) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(item.read(), std::nullopt);
        EXPECT_EQ(item.remove().status, platform::kKeychainItemNotFound);

        auto written = item.write(R"({"密钥":"sk-secret"})");
        ASSERT_TRUE(written.ok()) << written.status << " " << written.error;
        EXPECT_EQ(testsupport::read_file(item.file), R"({"密钥":"sk-secret"})");
        struct stat st {};
        ASSERT_EQ(::stat(item.file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);  // a secret is never readable by others
        EXPECT_EQ(item.read(), R"({"密钥":"sk-secret"})");

        ASSERT_TRUE(item.write("").ok());  // replaced; empty data stays empty, not missing
        EXPECT_EQ(item.read(), "");

        EXPECT_TRUE(item.remove().ok());
        EXPECT_FALSE(fs::exists(item.file));
        EXPECT_EQ(item.read(), std::nullopt);
    }
}

// Only a file that does not exist is a missing item; one that exists and cannot be read (a folder
// in its place: tests run as root, so permission bits would not stop the read) is a failure.
TEST_F(KeychainTestFiles, CodexReadStatusTellsMissingFromUnreadable) {
    const fs::path folder = morvel_root / "codex/keychain";
    const fs::path file = folder / "token-vault-v2";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<core::ErrorKind> kind;  // none: read
        std::string data;
        bool has_error;
    };
    const std::vector<Case> cases = {
        {"no folder", [] {}, core::ErrorKind::NotFound, "", false},
        {"a file where the folder belongs", [&] { testsupport::write_file(morvel_root / "codex/keychain", "x"); },
         core::ErrorKind::NotFound, "", false},
        {"stored", [&] { testsupport::write_file(file, "{\"a\":1}"); }, std::nullopt, "{\"a\":1}", false},
        {"stored empty", [&] { testsupport::write_file(file, ""); }, std::nullopt, "", false},
        {"a folder in its place", [&] { fs::create_directories(file / "inner"); }, core::ErrorKind::Unreadable, "",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(morvel_root / "codex");
        c.arrange();
        account::KeychainRead read = account::read_codex_keychain_status("token-vault-v2");
        EXPECT_EQ(read.ok(), !c.kind.has_value());
        if (c.kind) EXPECT_EQ(read.kind(), *c.kind);
        EXPECT_EQ(read.ok() ? *read : std::string(), c.data);
        // Only a read that failed for another reason than a missing item carries a text to show.
        EXPECT_EQ(!read.ok() && read.kind() == core::ErrorKind::Unreadable && !read.error().empty(), c.has_error)
            << (read.ok() ? "" : read.error());
        // The plain read gives the bytes exactly when the status read succeeds.
        auto plain = account::read_codex_keychain("token-vault-v2");
        EXPECT_EQ(plain.has_value(), read.ok());
    }
}

TEST_F(KeychainTestFiles, SessionFileAndItsWriteError) {
    const fs::path file = morvel_root / "account/session.json";
    EXPECT_EQ(account::read_session_item(), std::nullopt);
    ASSERT_TRUE(account::write_session_item(R"({"loggedIn":true})").ok());
    EXPECT_EQ(testsupport::read_file(file), R"({"loggedIn":true})");
    EXPECT_EQ(account::read_session_item(), R"({"loggedIn":true})");

    // In test mode the error is the file write's own text.
    fs::remove_all(morvel_root / "account");
    testsupport::write_file(morvel_root / "account", "a file where the folder belongs");
    auto st = account::write_session_item("{}");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().rfind("无法创建文件夹 account：", 0), 0u) << st.error();
}

TEST(KeychainOutsideTestMode, GoesToTheKeychainAndWritesNoFile) {
    TempDir bus_dir, cwd;
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (bus_dir / "no-such-bus").string());
    ScopedEnv morvel("MORVEL_TEST_APPDATA", std::nullopt);
    ScopedEnv claude("OSTREL_TEST_APPDATA", std::nullopt);
    const fs::path old_cwd = fs::current_path();
    fs::current_path(cwd.path());

    EXPECT_EQ(account::session_test_file(), std::nullopt);
    EXPECT_EQ(account::read_codex_keychain("token-vault-v2"), std::nullopt);
    EXPECT_EQ(account::write_codex_keychain("token-vault-v2", "x").status, platform::kKeychainInteractionNotAllowed);
    EXPECT_EQ(account::write_zcode_keychain("settings-password-v2", "x").status,
              platform::kKeychainInteractionNotAllowed);
    EXPECT_EQ(account::write_claude_keychain("tokens-native-v1", "x").status, platform::kKeychainInteractionNotAllowed);
    // The unusable keychain reaches the user as the session's Chinese sentence, not as a crash.
    auto st = account::write_session_item("{}");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "无法保存共享登录，请解锁 macOS 钥匙串后重试。");

    fs::current_path(old_cwd);
    EXPECT_TRUE(fs::is_empty(cwd.path()));
}

}  // namespace
