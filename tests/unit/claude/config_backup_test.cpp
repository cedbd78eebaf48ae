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
    // Holds the item's stored value. An empty optional means no item exists, so a read returns
    // NotFound.
    std::optional<std::string> value;
    // This flag is checked before the value, so a locked item reads as Unreadable even while it
    // still holds a value.
    bool unreadable = false;
    bool refuse_write = false;
    // Counts every write call, refused ones included, so a count of zero proves the keychain was
    // never asked to write at all.
    int writes = 0;

    // Builds the read, write and delete callables, each capturing this. The FakeItem must outlive
    // the returned ClaudeKeychain. Delete always succeeds and clears the value, even when nothing
    // is stored.
    claude::ClaudeKeychain keychain() {
        return {
            [this]() -> account::KeychainRead {
                if (unreadable) return core::fail("locked", core::ErrorKind::Unreadable);
                if (!value) return core::fail("missing", core::ErrorKind::NotFound);
                return *value;
            },
            [this](const std::string& data) -> core::Status {
                // The count goes up before the refusal check, so a refused write still counts as
                // an attempt.
                ++writes;
                // The tests compare the operation's error with this exact text, which shows that a
                // refused write's message reaches the caller unchanged.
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

// Every test starts with a holding A0, b holding B0, fresh not existing and the item holding "old
// routes", so each test can tell what a rollback must restore.
class ConfigBackup : public ::testing::Test {
protected:
    ConfigBackup() {
        write_file(a, "A0");
        write_file(b, "B0");
    }
    testsupport::TempDir dir;
    // The constructor never writes fresh, so it stands for a file that a change creates and a
    // rollback must remove again.
    fs::path a = dir / "lib/a.json", b = dir / "lib/b.json", fresh = dir / "lib/new.json";
    FakeItem item{std::string("old routes")};
};

TEST_F(ConfigBackup, AFailingChangeUndoesTheEarlierOnesAndLeavesTheItem) {
    // Reads as missing, but its folder can never be made (not even by root).
    const fs::path unwritable = "/proc/no-such-folder/c.json";
    // The list holds a rewrite, a creation and a deletion (nullopt deletes, as the success test
    // shows). The unwritable path comes last, so the failure comes after three other changes in
    // the list.
    const std::vector<claude::ClaudeFileChange> changes = {
        {a, std::string("A1")}, {fresh, std::string("N1")}, {b, std::nullopt}, {unwritable, std::string("C")}};
    // A string instruction asks for the item to be written with that text.
    auto done = claude::backup_claude_config(changes, std::string("new routes"), item.keychain());
    ASSERT_FALSE(done);
    EXPECT_EQ(read_file(a), "A0");
    EXPECT_EQ(read_file(b), "B0");
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(item.value, "old routes");
    // No write attempt at all shows that the keychain is not touched when a file change fails.
    EXPECT_EQ(item.writes, 0);
}

// Here every file change can succeed and only the final keychain write fails, so the files must be
// restored after they were changed.
TEST_F(ConfigBackup, ARefusedKeychainWriteUndoesEveryFile) {
    item.refuse_write = true;
    auto done = claude::backup_claude_config({{a, std::string("A1")}, {fresh, std::string("N1")}, {b, std::nullopt}},
                                             std::string("new routes"), item.keychain());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "macOS 钥匙串暂时不可用，请解锁后重试。");
    EXPECT_EQ(read_file(a), "A0");
    EXPECT_EQ(read_file(b), "B0");
    EXPECT_FALSE(fs::exists(fresh));
    // The refused write never sets the value, so the item keeps its old text without any restore
    // step.
    EXPECT_EQ(item.value, "old routes");
}

// After every file was written the item is refused: each file comes back itself, not a copy of
// its bytes: a 0644 file keeps 0644, a profile that was a symbolic link is a link again, a link
// that was written through still points at its file, which has its old bytes and mode.
TEST_F(ConfigBackup, ARollBackPutsBackTheFilesThemselves) {
    // linked is a symbolic link that the change deletes. written_through is a link whose target
    // the change rewrites. removed_plain is a plain file that the change deletes.
    const fs::path shared = dir / "dotfiles/profile.json", linked = dir / "lib/linked.json";
    const fs::path written_through = dir / "lib/through.json", through_target = dir / "dotfiles/through.json";
    const fs::path removed_plain = dir / "lib/plain.json";
    write_file(shared, "S0");
    write_file(through_target, "T0");
    write_file(removed_plain, "P0");
    fs::create_symlink(shared, linked);
    fs::create_symlink(through_target, written_through);
    // Each file gets a different mode (0644, 0640, 0604), so a restore that recreated a file with
    // a default mode would show up.
    ASSERT_EQ(::chmod(a.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(through_target.c_str(), 0640), 0);
    ASSERT_EQ(::chmod(removed_plain.c_str(), 0604), 0);
    // stat follows links, so for a link this checks the mode of the target file.
    auto mode_of = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    // lstat does not follow links, so the inode identifies the entry itself. An equal inode after
    // the rollback means the original file was put back, not rewritten.
    auto inode_of = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_ino;
    };
    // The inodes are taken before the change so they can be compared after the rollback.
    const auto a_inode = inode_of(a), plain_inode = inode_of(removed_plain);

    item.refuse_write = true;
    auto done = claude::backup_claude_config({{a, std::string("A1")},
                                              {linked, std::nullopt},
                                              {written_through, std::string("T1")},
                                              {removed_plain, std::nullopt},
                                              {fresh, std::string("N1")}},
                                             std::string("new routes"), item.keychain());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "macOS 钥匙串暂时不可用，请解锁后重试。");
    // An empty link_to means the path must be a plain file; otherwise it must be a link to that
    // target.
    struct Expect {
        fs::path path;
        std::string bytes;
        unsigned mode;
        std::optional<fs::path> link_to;
    };
    // fresh is left out of this list because it must not exist at all; that is checked after the
    // loop.
    for (const auto& e : std::vector<Expect>{{a, "A0", 0644, std::nullopt},
                                             {linked, "S0", 0644, shared},
                                             {written_through, "T0", 0640, through_target},
                                             {removed_plain, "P0", 0604, std::nullopt}}) {
        SCOPED_TRACE(e.path.string());
        EXPECT_EQ(read_file(e.path), e.bytes);
        EXPECT_EQ(mode_of(e.path), e.mode);
        // Comparing the two bools checks both ways: a restored link is a link, and a plain file
        // did not become one.
        EXPECT_EQ(fs::is_symlink(e.path), e.link_to.has_value());
        if (e.link_to) {
            EXPECT_EQ(fs::read_symlink(e.path), *e.link_to);
        }
    }
    // Same inode: the file that was there before, not a copy with the same bytes.
    EXPECT_EQ(inode_of(a), a_inode) << "the same file, not a copy";
    EXPECT_EQ(inode_of(removed_plain), plain_inode);
    EXPECT_FALSE(fs::exists(fresh));
    // Nothing set aside is left behind in either folder.
    for (const fs::path& folder : {dir / "lib", dir / "dotfiles"})
        for (const auto& entry : fs::directory_iterator(folder))
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    // The refused write never changed the item.
    EXPECT_EQ(item.value, "old routes");
}

// While the item cannot be read, both writing and deleting are refused with different messages,
// before any file is touched.
TEST_F(ConfigBackup, NothingChangesWhileTheItemOrATargetCannotBeRead) {
    item.unreadable = true;
    // A default-constructed ClaudeKeychainInstruction is the delete case, as std::nullopt is in
    // the keychain-file test below.
    for (bool deleting : {false, true}) {
        auto refused = claude::backup_claude_config(
            {{a, std::string("A1")}}, deleting ? claude::ClaudeKeychainInstruction() : std::string("new"),
            item.keychain());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), deleting ? "无法清除 macOS 钥匙串中的配置，请解锁后重试。"
                                            : "macOS 钥匙串暂时不可用，请解锁后重试。");
    }
    item.unreadable = false;
    // A folder at a target path cannot be read as a file, so the whole change is refused before a
    // is rewritten.
    fs::create_directories(dir / "lib/folder.json");
    auto folder = claude::backup_claude_config({{a, std::string("A1")}, {dir / "lib/folder.json", std::string("F")}},
                                               std::string("new"), item.keychain());
    ASSERT_FALSE(folder);
    EXPECT_EQ(read_file(a), "A0");
    // A failure while reading a target stops the change before the keychain is asked to write.
    EXPECT_EQ(item.writes, 0);
    EXPECT_EQ(item.value, "old routes");
}

// The changes are applied in full, then the item is written.
TEST_F(ConfigBackup, SuccessAppliesEveryChangeThenTheItem) {
    ASSERT_TRUE(claude::backup_claude_config({{a, std::string("A1")}, {b, std::nullopt}, {fresh, std::string("N1")}},
                                             std::string("new routes"), item.keychain()));
    EXPECT_EQ(read_file(a), "A1");
    EXPECT_FALSE(fs::exists(b));
    EXPECT_EQ(read_file(fresh), "N1");
    EXPECT_EQ(item.value, "new routes");
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    // Masking with 0777 drops the file-type and special bits. The created file is owner read-write
    // only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// In test mode the item is the file "test-tokens-native-v1.json" in the Claude side's test root.
TEST(ClaudeKeychainFile, WrittenOwnerOnlyAndDeletedEvenWhenMissing) {
    testsupport::TempDir root;
    // Both roots are set: the item file is expected under the claude subfolder of the test root.
    testsupport::ScopedEnv mode("MORVEL_TEST_APPDATA", root.path().string());
    testsupport::ScopedEnv claude_root("OSTREL_TEST_APPDATA", (root / "claude").string());
    const fs::path file = root / "claude/test-tokens-native-v1.json";
    // With no third argument, backup_claude_config uses this keychain, which the file below backs
    // in test mode.
    const auto& keychain = claude::claude_keychain();
    // Nothing has been written yet, so the first read reports NotFound.
    EXPECT_EQ(keychain.read().kind(), core::ErrorKind::NotFound);
    // An empty change list touches only the item.
    ASSERT_TRUE(claude::backup_claude_config({}, std::string("[1]")));
    EXPECT_EQ(read_file(file), "[1]");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // nullopt deletes the file.
    ASSERT_TRUE(claude::backup_claude_config({}, std::nullopt));
    EXPECT_FALSE(fs::exists(file));
    // A second delete, with the file already gone, still reports success.
    EXPECT_TRUE(claude::backup_claude_config({}, std::nullopt));  // nothing to delete is fine
}

}  // namespace
