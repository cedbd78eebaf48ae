// The Claude route list's keychain item in a real Secret Service whose collection is locked: a
// configuration change that would need to put the item back is refused before any file changes,
// and the stored list is still there once the keyring is unlocked.
#include <gtest/gtest.h>

#include "claude/config_backup.hpp"
#include "keyring_lock.hpp"
#include "platform/keychain.hpp"
#include "private_keyring.hpp"
#include "test_support.hpp"

namespace {

TEST(ClaudeBackupSecretService, ALockedKeyringRefusesTheChangeAndKeepsTheStoredList) {
    if (!testsupport::inside_private_bus()) {
        testsupport::TempDir root;
        EXPECT_TRUE(testsupport::rerun_in_private_bus(
            root.path(), {{"MORVEL_TEST_APPDATA", std::nullopt}, {"OSTREL_TEST_APPDATA", std::nullopt}}));
        return;
    }
    testsupport::PrivateKeyring keyring;
    ASSERT_TRUE(keyring.wait_ready()) << keyring.log_text();
    const char* service = "top.quenvar.ostrel";
    const char* account = "tokens-native-v1";
    ASSERT_EQ(platform::keychain_write(service, account, "stored list"), platform::kKeychainOk);

    testsupport::TempDir dir;
    const auto file = dir / "_meta.json";
    testsupport::write_file(file, "old");
    auto locked = keyringlock::lock_login_collection();
    ASSERT_EQ(locked.status, 0) << locked.err;
    auto import = claude::backup_claude_config({{file, std::string("new")}}, std::string("new list"));
    ASSERT_FALSE(import);
    EXPECT_EQ(import.error(), "macOS 钥匙串暂时不可用，请解锁后重试。");
    auto reset = claude::backup_claude_config({{file, std::nullopt}}, std::nullopt);
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error(), "无法清除 macOS 钥匙串中的配置，请解锁后重试。");
    EXPECT_EQ(testsupport::read_file(file), "old");

    ASSERT_TRUE(keyringlock::unlock_login_collection());
    EXPECT_EQ(platform::keychain_read(service, account), "stored list");
    ASSERT_TRUE(claude::backup_claude_config({{file, std::string("new")}}, std::string("new list")));
    EXPECT_EQ(platform::keychain_read(service, account), "new list");
    EXPECT_EQ(testsupport::read_file(file), "new");
}

}  // namespace
