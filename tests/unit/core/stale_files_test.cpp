// The program's own temporary files that a killed run left behind go at the next start; nothing
// of the user's goes, whatever its name.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/stale_files.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;

constexpr const char* kUuid = "0f8c2d3e-4b5a-4c6d-9e7f-a1b2c3d4e5f6";

std::string with_uuid(const std::string& before, const std::string& after, const std::string& uuid = kUuid) {
    return before + uuid + after;
}

TEST(StaleFiles, OwnNamesOnly) {
    const std::vector<std::string> own = {
        with_uuid(".token-vault-v2.brisant-", ".tmp"),
        with_uuid(".auth.json.brisant-", ".tmp"),
        with_uuid(".config.toml.brisant-", ".tmp"),
        with_uuid(".rollout-2026-01-02.jsonl.brisant-", ".tmp"),
        with_uuid(".tamblin-", ".tmp"),
        with_uuid(".settings.json.tamblin-", ".tmp"),
        with_uuid(".rollout-2026-01-02.jsonl.restore-", ".tmp"),
        with_uuid(".brisant-conversations-", ".zip.partial"),
        with_uuid(".brisant-safety-before-restore-", ".zip.partial"),
        with_uuid(".state_5.snapshot-", ".sqlite"),
        with_uuid(".state_5.snapshot-", ".sqlite-journal"),
        with_uuid("state_5.backup-", ".sqlite"),
        with_uuid("state_5.backup-", ".sqlite-wal"),
        with_uuid(".Brisant-", ".part"),
        with_uuid(".Claude-part-", ".part"),
        with_uuid(".ZCode-", ".part"),
        with_uuid(".Claude-download-", ".dmg"),
        with_uuid(".Claude-browser-", ".dmg"),
    };
    for (const auto& name : own) EXPECT_TRUE(core::is_own_temporary_name(name)) << name;

    const std::vector<std::string> users = {
        "config.toml",
        ".config.toml.brisant-backup.tmp",                                       // no UUID
        with_uuid("config.toml.brisant-", ".tmp"),                               // not hidden
        with_uuid(".config.toml.brisant-", ".tmp", "0F8C2D3E-4B5A-4C6D-9E7F-A1B2C3D4E5F6"),  // upper case
        with_uuid(".config.toml.brisant-", ".tmp", "0f8c2d3e-4b5a-1c6d-9e7f-a1b2c3d4e5f6"),  // version 1
        with_uuid(".config.toml.brisant-", ".tmp.bak"),
        with_uuid(".config.toml.brisant-", ".tmp") + "~",
        with_uuid("notes .config.toml.brisant-", ".tmp"),
        with_uuid("provider_config.json.tamblin-20260101-101010-", ".bak"),      // a kept backup
        "brisant-conversations-20260131T080910Z-1234abcd.zip",                     // a finished archive
        with_uuid(".state_5.snapshot-", ".sqlite.old"),
        with_uuid(".Brisant-", ".part.txt"),
        with_uuid(".Firefox-", ".part"),
    };
    for (const auto& name : users) EXPECT_FALSE(core::is_own_temporary_name(name)) << name;
}

// Waits until the system clock is past `t`: file times come from a coarse clock, so files made
// after that are newer than `t` on disk too.
void wait_past(std::chrono::system_clock::time_point t) {
    ASSERT_TRUE(testsupport::wait_until([&] { return std::chrono::system_clock::now() > t + 50ms; }, 5s));
}

std::chrono::system_clock::time_point changed_at(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
}

TEST(StaleFiles, OldOwnFilesGoFromTheFoldersTheProgramWrites) {
    TempDir dir;
    const fs::path data = dir / "data";
    const fs::path codex = dir / "home/.codex";
    const std::string vault_tmp = with_uuid(".token-vault-v2.brisant-", ".tmp");
    const std::string auth_tmp = with_uuid(".auth.json.brisant-", ".tmp");
    const std::string session_tmp = with_uuid(".rollout-1.jsonl.brisant-", ".tmp");
    const std::vector<fs::path> stale = {
        data / "codex/keychain" / vault_tmp,
        data / "codex" / with_uuid(".settings.json.brisant-", ".tmp"),
        codex / auth_tmp,
        codex / "sessions/2026/01/02" / session_tmp,
    };
    const std::vector<fs::path> kept = {
        data / "codex/keychain/token-vault-v2",
        codex / "auth.json",
        codex / ".auth.json.brisant-backup.tmp",
        codex / with_uuid("auth.json.brisant-", ".tmp"),
        codex / "sessions/2026/01/02/rollout-1.jsonl",
        // Below a folder that is only looked at itself, not through.
        codex / "skills" / auth_tmp,
    };
    for (const auto& p : stale) testsupport::write_file(p, "sk-secret");
    for (const auto& p : kept) testsupport::write_file(p, "mine");
    // A link with the program's name is the user's doing: neither it nor what it points to goes;
    // nor does a folder of that name.
    const fs::path link = codex / with_uuid(".link.brisant-", ".tmp");
    fs::create_symlink(codex / "auth.json", link);
    const fs::path folder = codex / with_uuid(".folder.brisant-", ".tmp");
    fs::create_directories(folder / "inside");

    wait_past(changed_at(stale.back()));
    const auto started = std::chrono::system_clock::now();
    wait_past(started);
    // Written by the running process after it started: kept.
    const fs::path fresh = codex / "sessions" / with_uuid(".new.jsonl.brisant-", ".tmp");
    testsupport::write_file(fresh, "in use");

    const std::vector<core::SweepFolder> folders = {{data, true},
                                                    {codex, false},
                                                    {codex / "sessions", true},
                                                    {dir / "missing", true},
                                                    {dir / "also-missing", false}};
    EXPECT_EQ(core::remove_stale_temporary_files(folders, started), stale.size());
    for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_EQ(testsupport::read_file(p), "mine") << p;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
    EXPECT_TRUE(fs::exists(fresh));
    // Nothing of the running process's is older than the process.
    EXPECT_EQ(core::remove_stale_temporary_files(folders), 0u);
    EXPECT_TRUE(fs::exists(fresh));
}

// A set-aside copy is a second hard link to the file it stands for, which keeps that file's old
// times; the running process's own copy must still not look stale while the change runs.
TEST(StaleFiles, ASetAsideLinkMadeNowIsNotStale) {
    TempDir dir;
    testsupport::write_file(dir / "config.toml", "old");
    wait_past(changed_at(dir / "config.toml"));
    const auto started = std::chrono::system_clock::now();
    wait_past(started);
    const fs::path aside = dir / with_uuid(".config.toml.brisant-", ".tmp");
    ASSERT_EQ(::link((dir / "config.toml").c_str(), aside.c_str()), 0);
    EXPECT_EQ(core::remove_stale_temporary_files({{dir.path(), false}}, started), 0u);
    EXPECT_TRUE(fs::exists(aside));
}

TEST(StaleFiles, TheStartOfEachProcessIsItsOwn) {
    const auto before_fork = std::chrono::system_clock::now();
    const auto mine = core::process_start_time();
    EXPECT_LT(mine, before_fork + 20ms);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const auto child = core::process_start_time().time_since_epoch().count();
        (void)!::write(fds[1], &child, sizeof child);
        ::_exit(0);
    }
    ::close(fds[1]);
    decltype(mine.time_since_epoch().count()) child = 0;
    ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A clock tick of the kernel's start record either way.
    const std::chrono::system_clock::time_point child_start{std::chrono::system_clock::duration(child)};
    EXPECT_GT(child_start, before_fork - 20ms);
    EXPECT_LT(child_start, std::chrono::system_clock::now() + 20ms);
}

}  // namespace
