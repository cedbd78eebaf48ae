// The all-or-nothing change of Claude's files and keychain item: a failure at any step leaves
// every file and the item as they were.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "claude/config_backup.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

// A keychain item in memory whose read or write can be made to fail.
struct FakeItem {
    std::optional<std::string> value;
    bool unreadable = false;
    bool refuse_write = false;
    int writes = 0;

    claude::ClaudeKeychain keychain() {
        return {
            [this]() -> account::KeychainRead {
                if (unreadable) return core::fail("locked", core::ErrorKind::Unreadable);
                if (!value) return core::fail("missing", core::ErrorKind::NotFound);
                return *value;
            },
            [this](const std::string& data) -> core::Status {
                ++writes;
                if (refuse_write) return core::fail("macOS 钥匙串暂时不可用，请解锁后重试。");
                value = data;
                return {};
            },
            [this]() -> core::Status {
                value.reset();
                return {};
            },
        };
    }
};

class ConfigBackup : public ::testing::Test {
protected:
    ConfigBackup() {
        write_file(a, "A0");
        write_file(b, "B0");
    }
    testsupport::TempDir dir;
    fs::path a = dir / "lib/a.json", b = dir / "lib/b.json", fresh = dir / "lib/new.json";
    FakeItem item{std::string("old routes")};
};

TEST_F(ConfigBackup, AFailingChangeUndoesTheEarlierOnesAndLeavesTheItem) {
    // Reads as missing, but its folder can never be made (not even by root).
    const fs::path unwritable = "/proc/no-such-folder/c.json";
    const std::vector<claude::ClaudeFileChange> changes = {
        {a, std::string("A1")}, {fresh, std::string("N1")}, {b, std::nullopt}, {unwritable, std::string("C")}};
    auto done = claude::backup_claude_config(changes, std::string("new routes"), item.keychain());
    ASSERT_FALSE(done);
    EXPECT_EQ(read_file(a), "A0");
    EXPECT_EQ(read_file(b), "B0");
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(item.value, "old routes");
    EXPECT_EQ(item.writes, 0);
}

TEST_F(ConfigBackup, ARefusedKeychainWriteUndoesEveryFile) {
    item.refuse_write = true;
    auto done = claude::backup_claude_config({{a, std::string("A1")}, {fresh, std::string("N1")}, {b, std::nullopt}},
                                             std::string("new routes"), item.keychain());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "macOS 钥匙串暂时不可用，请解锁后重试。");
    EXPECT_EQ(read_file(a), "A0");
    EXPECT_EQ(read_file(b), "B0");
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(item.value, "old routes");
}

TEST_F(ConfigBackup, NothingChangesWhileTheItemOrATargetCannotBeRead) {
    item.unreadable = true;
    for (bool deleting : {false, true}) {
        auto refused = claude::backup_claude_config(
            {{a, std::string("A1")}}, deleting ? claude::ClaudeKeychainInstruction() : std::string("new"),
            item.keychain());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), deleting ? "无法清除 macOS 钥匙串中的配置，请解锁后重试。"
                                            : "macOS 钥匙串暂时不可用，请解锁后重试。");
    }
    item.unreadable = false;
    fs::create_directories(dir / "lib/folder.json");
    auto folder = claude::backup_claude_config({{a, std::string("A1")}, {dir / "lib/folder.json", std::string("F")}},
                                               std::string("new"), item.keychain());
    ASSERT_FALSE(folder);
    EXPECT_EQ(read_file(a), "A0");
    EXPECT_EQ(item.writes, 0);
    EXPECT_EQ(item.value, "old routes");
}

TEST_F(ConfigBackup, SuccessAppliesEveryChangeThenTheItem) {
    ASSERT_TRUE(claude::backup_claude_config({{a, std::string("A1")}, {b, std::nullopt}, {fresh, std::string("N1")}},
                                             std::string("new routes"), item.keychain()));
    EXPECT_EQ(read_file(a), "A1");
    EXPECT_FALSE(fs::exists(b));
    EXPECT_EQ(read_file(fresh), "N1");
    EXPECT_EQ(item.value, "new routes");
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// In test mode the item is the file "test-tokens-native-v1.json" in the Claude side's test root.
TEST(ClaudeKeychainFile, WrittenOwnerOnlyAndDeletedEvenWhenMissing) {
    testsupport::TempDir root;
    testsupport::ScopedEnv mode("MORVEL_TEST_APPDATA", root.path().string());
    testsupport::ScopedEnv claude_root("OSTREL_TEST_APPDATA", (root / "claude").string());
    const fs::path file = root / "claude/test-tokens-native-v1.json";
    const auto& keychain = claude::claude_keychain();
    EXPECT_EQ(keychain.read().kind(), core::ErrorKind::NotFound);
    ASSERT_TRUE(claude::backup_claude_config({}, std::string("[1]")));
    EXPECT_EQ(read_file(file), "[1]");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(claude::backup_claude_config({}, std::nullopt));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(claude::backup_claude_config({}, std::nullopt));  // nothing to delete is fine
}

}  // namespace
