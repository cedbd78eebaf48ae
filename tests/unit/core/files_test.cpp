/*
 * Tests the core file helpers against a real temporary folder: write_atomic, ensure_dir, read_file
 * and read_file_status, replace_files and file_error_text. The write tests check the resulting
 * permission bits, that no temporary file is left next to the target, and that a failure leaves
 * the old content in place. Small local helpers list a folder's names, read mode bits, pin the
 * umask and find left-over temporaries. Cases that depend on permission bits run their code as an
 * unprivileged user through testsupport::give_to_nobody and run_as_nobody, because root reads and
 * writes through those bits.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Returns the sorted names directly inside dir, so a comparison with a literal vector does not
// depend on the order the folder is listed in. The tests use it to show that no temporary file is
// left beside the target.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// stat follows links, so this gives the permission bits (including setuid, setgid and sticky,
// hence 07777) of the file a link points to, unlike mode_bits further down.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Sets the process umask for one scope and restores the previous one in the destructor. The
// expected modes of newly created files (0644 for a normal file) then do not depend on the umask
// the test runner inherited.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(WriteAtomic, ModesOfNewAndExistingFiles) {
    ScopedUmask mask(022);
    struct Case {
        const char* name;
        std::optional<mode_t> existing;  // mode of an existing target, or none
        core::FileMode mode;
        mode_t expected;
    };
    // A Normal write keeps the bits an existing target already had, even unusual ones such as
    // 0751; a Secret write gives 0600 whether or not the target existed.
    const Case cases[] = {
        {"new normal file", std::nullopt, core::FileMode::Normal, 0644},
        {"new secret file", std::nullopt, core::FileMode::Secret, 0600},
        {"existing bits kept", 0640, core::FileMode::Normal, 0640},
        // A file that receives a key or a login is nobody else's to read, whatever it was before.
        {"an existing file that receives a secret ends owner-only", 0644, core::FileMode::Secret, 0600},
        {"unusual bits kept", 0751, core::FileMode::Normal, 0751},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path target = dir / "auth.json";
        if (c.existing) {
            testsupport::write_file(target, "old");
            ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
        }
        auto st = core::write_atomic(target, "{\"a\":1}", c.mode);
        ASSERT_TRUE(st.ok()) << st.error();
        EXPECT_EQ(testsupport::read_file(target), "{\"a\":1}");
        EXPECT_EQ(mode_of(target), c.expected);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"auth.json"});  // no temporary left
    }
}

// All three missing levels a, b and c are created, and the deepest one holds nothing but the
// written file.
TEST(WriteAtomic, CreatesMissingFolders) {
    TempDir dir;
    fs::path target = dir / "a/b/c/settings.json";
    ASSERT_TRUE(core::write_atomic(target, "x").ok());
    EXPECT_EQ(core::read_file(target), "x");
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"settings.json"});
}

// The working folder is changed to the temporary folder so that anything written under a bare
// relative name would show up there; the final is_empty check proves that both refused paths
// created nothing.
TEST(WriteAtomic, TargetWithoutParentFolder) {
    TempDir dir;
    auto old_cwd = fs::current_path();
    fs::current_path(dir.path());
    for (const char* p : {"settings.json", ""}) {
        SCOPED_TRACE(p);
        auto st = core::write_atomic(p, "x");
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), "文件路径无效。");
    }
    fs::current_path(old_cwd);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(WriteAtomic, FailuresLeaveTargetAndFolderUntouched) {
    TempDir dir;

    // The rename fails: the target is a folder that holds a file.
    fs::create_directories(dir / "taken/inner");
    // Renaming over a folder that is not empty fails; the error names only the last part of the
    // path, and the folder listing shows that the temporary file was removed.
    auto st = core::write_atomic(dir / "taken", "new");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "无法写入 taken：这是一个文件夹，不是文件。");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});

    // The write fails: the file-size limit is below the content's size.
    testsupport::write_file(dir / "big.txt", "old");
    {
        struct rlimit old_limit {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        // SIGXFSZ is ignored so that going over the limit makes the write fail with an error
        // instead of killing the test process; the old handler and limit are restored right after
        // the call so later steps can write freely.
        auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old_limit;
        // A 1024-byte soft limit is below the 4096-byte content but above the 3-byte "old", which
        // must survive unchanged.
        small.rlim_cur = 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        st = core::write_atomic(dir / "big.txt", std::string(4096, 'n'));
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        ::signal(SIGXFSZ, old_handler);
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "无法写入 big.txt：文件超过了系统允许的大小。");
    EXPECT_EQ(testsupport::read_file(dir / "big.txt"), "old");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"big.txt", "taken"}));

    // The parent cannot be created: a file stands in its way.
    st = core::write_atomic(dir / "big.txt/sub/x.json", "x");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "无法创建文件夹 sub：路径中有一项不是文件夹。");
    EXPECT_EQ(testsupport::read_file(dir / "big.txt"), "old");
}

// A process killed at any moment of write_atomic leaves the target either old or new, whole.
TEST(WriteAtomic, KilledWriterLeavesOldOrNewContent) {
    TempDir dir;
    fs::path target = dir / "vault.json";
    // Each content is 2 MiB (2 << 20 = 2097152 bytes) so a write takes long enough to be
    // interrupted part-way; the third is 7 bytes longer, so a mix of two writes cannot match any
    // of them by length.
    const std::string contents[] = {std::string(2 << 20, 'o'), std::string(2 << 20, 'a'),
                                    std::string((2 << 20) + 7, 'b')};
    ASSERT_TRUE(core::write_atomic(target, contents[0]).ok());

    // A fixed seed makes the kill delays, 0 to 40 ms, the same on every run, so a failing round
    // can be reproduced.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay_us(0, 40000);
    for (int round = 0; round < 25; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child only alternates between the two new contents and never leaves this loop,
            // so it never returns into the test framework; SIGKILL is its only way out.
            for (int i = 0;; ++i) (void)core::write_atomic(target, contents[1 + i % 2]);
        }
        ::usleep(static_cast<useconds_t>(delay_us(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // WIFSIGNALED proves the child was stopped by the kill and did not exit on its own, for
        // example by crashing earlier.
        ASSERT_TRUE(WIFSIGNALED(status));

        std::string now = testsupport::read_file(target);
        bool whole = now == contents[0] || now == contents[1] || now == contents[2];
        ASSERT_TRUE(whole) << "round " << round << ": " << now.size() << " bytes";
    }
}

// Creating an existing folder again succeeds, while a regular file in the folder's place is
// refused with the not-a-folder text.
TEST(EnsureDir, CreatesNestedAndAcceptsExisting) {
    TempDir dir;
    ASSERT_TRUE(core::ensure_dir(dir / "x/y/z").ok());
    EXPECT_TRUE(fs::is_directory(dir / "x/y/z"));
    EXPECT_TRUE(core::ensure_dir(dir / "x/y/z").ok());

    testsupport::write_file(dir / "file", "");
    auto st = core::ensure_dir(dir / "file");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "无法创建文件夹 file：路径中有一项不是文件夹。");
}

TEST(ReadFile, ContentOrNothing) {
    TempDir dir;
    testsupport::write_file(dir / "f", std::string("a\0b", 3));
    // The content is compared with an explicit length of 3 so that the NUL byte in the middle
    // counts; a missing path and a folder both give nullopt.
    EXPECT_EQ(core::read_file(dir / "f"), std::string("a\0b", 3));
    EXPECT_EQ(core::read_file(dir / "missing"), std::nullopt);
    EXPECT_EQ(core::read_file(dir.path()), std::nullopt);
}

// Missing, unreadable and readable are told apart; a pipe or a device is refused at once instead
// of blocking the caller until something writes to it.
TEST(ReadFile, TellsMissingFromUnreadableAndNeverBlocks) {
    TempDir dir;
    // A pipe with no writer would block a plain open for reading, so the pipe and a link to it
    // show whether read_file_status refuses without opening them that way.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
    fs::create_symlink(dir / "gone", dir / "dangling");
    testsupport::write_file(dir / "file", "x");
    struct Case {
        const char* name;
        fs::path path;
        core::ErrorKind kind;
        std::string text;  // part of the error text
    };
    // A missing name, a path below a regular file and a dangling link count as NotFound; a folder,
    // a pipe, a link to a pipe and a device count as Unreadable. The folder case matches only the
    // tail of the text because the temporary folder's name changes on every run.
    const std::vector<Case> cases = {
        {"missing", dir / "missing", core::ErrorKind::NotFound, "无法读取 missing：文件或文件夹不存在。"},
        {"below a file", dir / "file/inner", core::ErrorKind::NotFound, "无法读取 inner：路径中有一项不是文件夹。"},
        {"dangling link", dir / "dangling", core::ErrorKind::NotFound, "无法读取 dangling：文件或文件夹不存在。"},
        {"folder", dir.path(), core::ErrorKind::Unreadable, "：这是一个文件夹，不是文件。"},
        {"pipe", dir / "fifo", core::ErrorKind::Unreadable, "无法读取 fifo：不是普通文件。"},
        {"link to a pipe", dir / "link-to-fifo", core::ErrorKind::Unreadable, "无法读取 link-to-fifo：不是普通文件。"},
        {"device", "/dev/null", core::ErrorKind::Unreadable, "无法读取 null：不是普通文件。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = core::read_file_status(c.path);  // a blocking open would hang the test here
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.kind(), c.kind);
        EXPECT_NE(read.error().find(c.text), std::string::npos) << read.error();
    }
    auto read = core::read_file_status(dir / "file");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, "x");

    // Permission bits, which hold for a user (root reads through them).
    testsupport::write_file(dir / "closed", "secret");
    // Mode 0 takes every permission away; the folder is handed to the unprivileged user so that
    // the user can reach the file at all.
    ASSERT_EQ(::chmod((dir / "closed").c_str(), 0), 0);
    testsupport::give_to_nobody(dir.path());
    auto as_user = testsupport::run_as_nobody([&] {
        auto r = core::read_file_status(dir / "closed");
        // The kind and the error text are folded into one string so that a single comparison
        // checks both.
        return r.ok() ? std::string("read") : std::to_string(static_cast<int>(r.kind())) + " " + r.error();
    });
    ASSERT_TRUE(as_user.has_value());
    EXPECT_EQ(*as_user, std::to_string(static_cast<int>(core::ErrorKind::Unreadable)) +
                            " 无法读取 closed：没有访问权限，请检查文件和文件夹的权限。");
}

// A target that is a symbolic link (a configuration kept in a dotfiles folder) stays a link: the
// file it points to is replaced, atomically, in its own folder.
TEST(WriteAtomic, KeepsSymbolicLinksAndReplacesTheirTarget) {
    ScopedUmask mask(022);
    struct Case {
        const char* name;
        std::string link;  // what the link holds ("" for a chain through "middle")
        bool target_exists;
        core::FileMode mode;
        mode_t want_mode;
    };
    const std::vector<Case> cases = {
        {"relative link", "../dotfiles/config.toml", true, core::FileMode::Normal, 0640},
        {"absolute link", "", true, core::FileMode::Normal, 0640},
        {"chain of links", "middle", true, core::FileMode::Secret, 0600},
        {"link to a file not there yet", "../dotfiles/config.toml", false, core::FileMode::Normal, 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path home = dir / "home";
        const fs::path real = dir / "dotfiles/config.toml";
        fs::create_directories(home);
        fs::create_directories(real.parent_path());
        if (c.target_exists) {
            testsupport::write_file(real, "old");
            ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
        }
        if (std::string(c.name) == "absolute link") {
            fs::create_symlink(real, home / "config.toml");
        } else if (c.link == "middle") {
            // The chain runs config.toml to middle to the real file; the Secret case expects the
            // file at the end of the chain, not one of the links, to become 0600.
            fs::create_symlink("../dotfiles/config.toml", home / "middle");
            fs::create_symlink("middle", home / "config.toml");
        } else {
            fs::create_symlink(c.link, home / "config.toml");
        }
        // The link's own text is recorded so that the test can show write_atomic left it unchanged
        // rather than replacing the link with a regular file.
        const fs::path link_before = fs::read_symlink(home / "config.toml");

        auto st = core::write_atomic(home / "config.toml", "new", c.mode);
        ASSERT_TRUE(st.ok()) << st.error();
        EXPECT_TRUE(fs::is_symlink(home / "config.toml"));
        EXPECT_EQ(fs::read_symlink(home / "config.toml"), link_before);
        EXPECT_EQ(testsupport::read_file(real), "new");
        EXPECT_EQ(mode_of(real), c.want_mode);
        // The temporary file was created in the real file's folder, and no temporary is left there
        // after the rename.
        EXPECT_EQ(names_in(real.parent_path()), std::vector<std::string>{"config.toml"});
    }
}

// lstat does not follow links, so a link's own bits are read. The result is 0 both for a path that
// does not exist and for a file whose mode is 0.
unsigned mode_bits(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Names that look like left-over temporary or set-aside files.
std::vector<std::string> temp_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        auto name = e.path().filename().string();
        // Only names that contain the marker substring are collected; the test relies on temporary
        // and set-aside files carrying it.
        if (name.find(".brisant-") != std::string::npos) out.push_back(name);
    }
    return out;
}

// Each entry holds a path, the content to write (nullopt removes the file) and a mode: the new
// Secret file comes out 0600 and the existing Normal one keeps 0644.
TEST(ReplaceFiles, NewFilesAreOwnerOnlyAndExistingModesStay) {
    TempDir dir;
    testsupport::write_file(dir / "b", "old");
    ASSERT_EQ(::chmod((dir / "b").c_str(), 0644), 0);
    ASSERT_TRUE(core::replace_files({{dir / "a", std::string("A"), core::FileMode::Secret},
                                     {dir / "b", std::string("B"), core::FileMode::Normal}})
                    .ok());
    EXPECT_EQ(testsupport::read_file(dir / "a"), "A");
    EXPECT_EQ(testsupport::read_file(dir / "b"), "B");
    EXPECT_EQ(mode_bits(dir / "a"), 0600u);
    EXPECT_EQ(mode_bits(dir / "b"), 0644u);
    EXPECT_TRUE(temp_files(dir.path()).empty());
}

TEST(ReplaceFiles, SecondFileFailingPutsTheFirstBack) {
    // None means no first file, File a regular 0640 file, and Unreadable a link whose target is
    // gone.
    enum class Before { None, File, Unreadable };
    enum class Blocker {
        Folder,      // a folder where the second file goes: it cannot be set aside, nothing is written
        FileParent,  // a file where the second file's folder goes: it fails after the first was written
    };
    struct Case {
        const char* name;
        Before before;
        std::optional<std::string> first_content;  // none: the change removes the first file
        Blocker blocker;
    };
    // All four kinds of first-file change are paired with both blockers, so the restore is checked
    // both when nothing was written yet and when the first file had already been changed.
    const std::vector<Case> cases = {
        {"first replaced", Before::File, std::string("new"), Blocker::Folder},
        {"first created", Before::None, std::string("new"), Blocker::Folder},
        {"first removed", Before::File, std::nullopt, Blocker::Folder},
        // A link whose target is gone exists but cannot be read: it must survive the failure.
        {"unreadable first removed", Before::Unreadable, std::nullopt, Blocker::Folder},
        {"first replaced, then put back", Before::File, std::string("new"), Blocker::FileParent},
        {"first created, then removed again", Before::None, std::string("new"), Blocker::FileParent},
        {"first removed, then put back", Before::File, std::nullopt, Blocker::FileParent},
        {"unreadable first removed, then put back", Before::Unreadable, std::nullopt, Blocker::FileParent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.before == Before::File) {
            testsupport::write_file(dir / "auth.json", "old-auth");
            ASSERT_EQ(::chmod((dir / "auth.json").c_str(), 0640), 0);
        } else if (c.before == Before::Unreadable) {
            fs::create_symlink(dir / "gone", dir / "auth.json");
        }
        fs::path second = dir / "config.toml";
        if (c.blocker == Blocker::Folder) {
            fs::create_directories(second / "inside");
        } else {
            testsupport::write_file(dir / "plain", "p");
            second = dir / "plain" / "config.toml";
        }

        // The first entry succeeds or removes a file; the second is the one that fails, so the
        // first must be rolled back.
        auto st = core::replace_files({{dir / "auth.json", c.first_content, core::FileMode::Secret},
                                       {second, std::string("text"), core::FileMode::Secret}});
        ASSERT_FALSE(st.ok());
        EXPECT_FALSE(st.error().empty());
        switch (c.before) {
            case Before::File:
                EXPECT_EQ(testsupport::read_file(dir / "auth.json"), "old-auth");
                EXPECT_EQ(mode_bits(dir / "auth.json"), 0640u);
                break;
            case Before::None:
                // symlink_status is used so that a link left behind would also count as still
                // existing.
                EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "auth.json")));
                break;
            case Before::Unreadable:
                EXPECT_TRUE(fs::is_symlink(dir / "auth.json"));
                EXPECT_EQ(fs::read_symlink(dir / "auth.json"), dir / "gone");
                break;
        }
        // The blocker itself must also be left as it was: the folder keeps its contents and the
        // plain file keeps "p".
        if (c.blocker == Blocker::Folder) EXPECT_TRUE(fs::is_directory(second / "inside"));
        if (c.blocker == Blocker::FileParent) EXPECT_EQ(testsupport::read_file(dir / "plain"), "p");
        EXPECT_TRUE(temp_files(dir.path()).empty());
    }
}

// Removing a file and writing another in one change leaves no set-aside copy of the removed file.
TEST(ReplaceFiles, RemovalLeavesNoTemporaryFile) {
    TempDir dir;
    testsupport::write_file(dir / "auth.json", "old-auth");
    ASSERT_TRUE(core::replace_files({{dir / "auth.json", std::nullopt, core::FileMode::Secret},
                                     {dir / "config.toml", std::string("t"), core::FileMode::Normal}})
                    .ok());
    EXPECT_FALSE(fs::exists(dir / "auth.json"));
    EXPECT_EQ(testsupport::read_file(dir / "config.toml"), "t");
    EXPECT_TRUE(temp_files(dir.path()).empty());
}

// A file the process may not read is set aside all the same (a second link needs no read
// access), so a failure later in the change puts it back whole.
TEST(ReplaceFiles, AFileThatCannotBeReadIsPutBackAfterAFailure) {
    TempDir dir;
    testsupport::write_file(dir / "auth.json", "a login the process may not read");
    ASSERT_EQ(::chmod((dir / "auth.json").c_str(), 0), 0);
    testsupport::write_file(dir / "plain", "p");
    testsupport::give_to_nobody(dir.path());
    auto outcome = testsupport::run_as_nobody([&] {
        // The change fails because the second path lies below the regular file plain.
        auto st = core::replace_files({{dir / "auth.json", std::string("{\"OPENAI_API_KEY\":\"sk-x\"}"),
                                        core::FileMode::Secret},
                                       {dir / "plain" / "config.toml", std::string("t"), core::FileMode::Secret}});
        return st.ok() ? std::string("written") : std::string("refused");
    });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, "refused");
    // The test process itself can still read the file with mode 0 after the user's run, and the
    // mode 0 itself must also come back unchanged.
    EXPECT_EQ(testsupport::read_file(dir / "auth.json"), "a login the process may not read");
    EXPECT_EQ(mode_bits(dir / "auth.json"), 0u);
    EXPECT_TRUE(temp_files(dir.path()).empty());
}

// The user reads why a file could not be written or read, in Chinese, with the file's name (not
// its path, which the page would hide).
TEST(FileErrorText, NamesTheReasonAndTheFile) {
    // err is an errno value. ENOSPC and EDQUOT share the disk-full text, EACCES and EPERM share
    // the permission text, and an errno without its own text gets a generic message with its
    // number (88 for ENOTSOCK on Linux).
    struct Case {
        int err;
        core::FileAction action;
        const char* expected;
    };
    const Case cases[] = {
        {ENOSPC, core::FileAction::Write, "无法写入 config.toml：磁盘空间不足，请清理磁盘后重试。"},
        {EDQUOT, core::FileAction::Write, "无法写入 config.toml：磁盘空间不足，请清理磁盘后重试。"},
        {EROFS, core::FileAction::Write, "无法写入 config.toml：所在的磁盘或文件夹是只读的。"},
        {EACCES, core::FileAction::Read, "无法读取 config.toml：没有访问权限，请检查文件和文件夹的权限。"},
        {EPERM, core::FileAction::Write, "无法写入 config.toml：没有访问权限，请检查文件和文件夹的权限。"},
        {ENOENT, core::FileAction::Read, "无法读取 config.toml：文件或文件夹不存在。"},
        {EIO, core::FileAction::Read, "无法读取 config.toml：磁盘读写出错。"},
        {EMFILE, core::FileAction::Read, "无法读取 config.toml：同时打开的文件过多，请稍后重试。"},
        {EACCES, core::FileAction::CreateFolder, "无法创建文件夹 config.toml：没有访问权限，请检查文件和文件夹的权限。"},
        {ENOTSOCK, core::FileAction::Write, "无法写入 config.toml：系统错误（错误号 88）。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        // A full path under a home folder is passed in, yet only config.toml shows in the message.
        EXPECT_EQ(core::file_error_text(c.action, c.err, "/home/alice/.codex/config.toml"), c.expected);
    }
    // A folder given with a closing slash is named by its last part.
    EXPECT_EQ(core::file_error_text(core::FileAction::CreateFolder, EROFS, "/data/codex/"),
              "无法创建文件夹 codex：所在的磁盘或文件夹是只读的。");
}

// The real refusal of a folder the user may not write: the file is named, the reason is
// Chinese, and nothing is left behind.
TEST(FileErrorText, AFolderWithoutWriteAccess) {
    TempDir dir;
    fs::create_directories(dir / "codex");
    testsupport::write_file(dir / "codex/config.toml", "old");
    // Mode 0555 on codex lets the user read and enter the folder but not create a temporary file
    // or a subfolder in it, so both calls below must fail.
    ASSERT_EQ(::chmod((dir / "codex").c_str(), 0555), 0);
    testsupport::give_to_nobody(dir.path());
    auto seen = testsupport::run_as_nobody([&] {
        auto written = core::write_atomic(dir / "codex/config.toml", "new");
        auto made = core::ensure_dir(dir / "codex/sessions");
        // The two outcomes are joined with a bar into one string so that one comparison checks the
        // write and the folder creation together.
        return (written ? std::string("written") : written.error()) + "|" + (made ? std::string("made") : made.error());
    });
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen,
              "无法写入 config.toml：没有访问权限，请检查文件和文件夹的权限。|"
              "无法创建文件夹 sessions：没有访问权限，请检查文件和文件夹的权限。");
    // After the refusal the old content is intact and the folder still holds only config.toml, so
    // no temporary was left behind.
    EXPECT_EQ(testsupport::read_file(dir / "codex/config.toml"), "old");
    EXPECT_EQ(names_in(dir / "codex"), std::vector<std::string>{"config.toml"});
}

}  // namespace
