#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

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
    const Case cases[] = {
        {"new normal file", std::nullopt, core::FileMode::Normal, 0644},
        {"new secret file", std::nullopt, core::FileMode::Secret, 0600},
        {"existing bits kept", 0640, core::FileMode::Normal, 0640},
        {"existing bits kept for secrets too", 0604, core::FileMode::Secret, 0604},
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

TEST(WriteAtomic, CreatesMissingFolders) {
    TempDir dir;
    fs::path target = dir / "a/b/c/settings.json";
    ASSERT_TRUE(core::write_atomic(target, "x").ok());
    EXPECT_EQ(core::read_file(target), "x");
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"settings.json"});
}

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
    auto st = core::write_atomic(dir / "taken", "new");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find("(os error "), std::string::npos) << st.error();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});

    // The write fails: the file-size limit is below the content's size.
    testsupport::write_file(dir / "big.txt", "old");
    {
        struct rlimit old_limit {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old_limit;
        small.rlim_cur = 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        st = core::write_atomic(dir / "big.txt", std::string(4096, 'n'));
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        ::signal(SIGXFSZ, old_handler);
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), core::os_error_text(EFBIG));
    EXPECT_EQ(testsupport::read_file(dir / "big.txt"), "old");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"big.txt", "taken"}));

    // The parent cannot be created: a file stands in its way.
    st = core::write_atomic(dir / "big.txt/sub/x.json", "x");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find("(os error "), std::string::npos) << st.error();
    EXPECT_EQ(testsupport::read_file(dir / "big.txt"), "old");
}

// A process killed at any moment of write_atomic leaves the target either old or new, whole.
TEST(WriteAtomic, KilledWriterLeavesOldOrNewContent) {
    TempDir dir;
    fs::path target = dir / "vault.json";
    const std::string contents[] = {std::string(2 << 20, 'o'), std::string(2 << 20, 'a'),
                                    std::string((2 << 20) + 7, 'b')};
    ASSERT_TRUE(core::write_atomic(target, contents[0]).ok());

    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay_us(0, 40000);
    for (int round = 0; round < 25; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0;; ++i) (void)core::write_atomic(target, contents[1 + i % 2]);
        }
        ::usleep(static_cast<useconds_t>(delay_us(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));

        std::string now = testsupport::read_file(target);
        bool whole = now == contents[0] || now == contents[1] || now == contents[2];
        ASSERT_TRUE(whole) << "round " << round << ": " << now.size() << " bytes";
    }
}

TEST(EnsureDir, CreatesNestedAndAcceptsExisting) {
    TempDir dir;
    ASSERT_TRUE(core::ensure_dir(dir / "x/y/z").ok());
    EXPECT_TRUE(fs::is_directory(dir / "x/y/z"));
    EXPECT_TRUE(core::ensure_dir(dir / "x/y/z").ok());

    testsupport::write_file(dir / "file", "");
    auto st = core::ensure_dir(dir / "file");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find("(os error "), std::string::npos) << st.error();
}

TEST(ReadFile, ContentOrNothing) {
    TempDir dir;
    testsupport::write_file(dir / "f", std::string("a\0b", 3));
    EXPECT_EQ(core::read_file(dir / "f"), std::string("a\0b", 3));
    EXPECT_EQ(core::read_file(dir / "missing"), std::nullopt);
    EXPECT_EQ(core::read_file(dir.path()), std::nullopt);
}

}  // namespace
