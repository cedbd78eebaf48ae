// Stopping real processes that run from fake Codex bundles in the test home: TERM first, KILL
// for a process that ignores TERM, giving up when nothing dies, the lock files, and a process
// listing that cannot be taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <signal.h>
#include <sys/stat.h>

#include "codex/codex_files.hpp"
#include "codex/process_control.hpp"
#include "core/paths.hpp"
#include "lines.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Child;

fs::path make_bundle(const fs::path& bundle, const fs::path& program) {
    const fs::path exe = bundle / "Contents" / "MacOS" / bundle.stem();
    fs::create_directories(exe.parent_path());
    fs::create_symlink(program, exe);
    return exe;
}

void write_script(const fs::path& path, const std::string& body) {
    testsupport::write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
}

using cdptest::lines_of;

class ProcessStop : public ::testing::Test {
protected:
    testsupport::TempDir root;
    testsupport::ScopedEnv appdata{"MORVEL_TEST_APPDATA", root.path().string()};
    testsupport::ScopedEnv tools_env{"MORVEL_TEST_TOOLS", (root / "tools").string()};
    fs::path home = *codex::codex_user_home();
    fs::path apps = root / "Applications";
    fs::path support = home / "Library" / "Application Support";

    void SetUp() override { fs::create_directories(root / "tools"); }

    // A kill tool that records each call ("-TERM 12 13") and then signals for real, so a test
    // reads which signals the stop needed instead of timing it.
    fs::path recording_kill() {
        const fs::path log = root / "kill.log";
        write_script(root / "tools" / "kill", "echo \"$@\" >> \"" + log.string() + "\"\nexec /bin/kill \"$@\"\n");
        return log;
    }

    // Chromium-style lock files (SingletonLock is a dangling link) plus a file that must stay.
    void make_lock_files() {
        for (const char* folder : {"Codex", "com.openai.codex"}) {
            fs::create_directories(support / folder);
            fs::create_symlink("host-12345", support / folder / "SingletonLock");
            testsupport::write_file(support / folder / "SingletonCookie", "1");
            fs::create_symlink("/tmp/nowhere/socket", support / folder / "SingletonSocket");
            testsupport::write_file(support / folder / "Preferences", "{}");
        }
    }
    bool lock_files_left() {
        std::error_code ec;
        return fs::symlink_status(support / "Codex" / "SingletonLock", ec).type() != fs::file_type::not_found ||
               fs::symlink_status(support / "com.openai.codex" / "SingletonSocket", ec).type() != fs::file_type::not_found;
    }
    // Stops the installed Codex processes, timed.
    struct TimedStop {
        core::Status result;
        std::chrono::steady_clock::duration took;
    };
    TimedStop timed_stop(codex::AppPathSlot& app_path, const codex::StopTiming& timing = {}) {
        const auto start = std::chrono::steady_clock::now();
        core::Status result = codex::stop_codex_processes(app_path, timing);
        return {std::move(result), std::chrono::steady_clock::now() - start};
    }
    // Waits until the listing shows `count` processes of the installed bundles.
    void await_running(std::size_t count) {
        ASSERT_TRUE(testsupport::wait_until(
            [&] {
                auto pids = codex::find_app_pids(codex::codex_app_candidates());
                return pids && pids->size() == count;
            },
            5s));
    }
};

TEST_F(ProcessStop, CandidatesAreTheInstalledBundlesInSearchOrder) {
    EXPECT_TRUE(codex::codex_app_candidates().empty());
    // A link counts only when its target exists; any kind of entry counts.
    fs::create_directories(apps);
    fs::create_directories(home / "Applications");
    fs::create_symlink(root / "gone.app", apps / "Codex.app");
    fs::create_directories(root / "real.app");
    fs::create_symlink(root / "real.app", home / "Applications" / "ChatGPT.app");
    testsupport::write_file(apps / "ChatGPT.app", "");
    fs::create_directories(home / "Applications" / "Codex.app");
    EXPECT_EQ(codex::codex_app_candidates(),
              (std::vector<fs::path>{home / "Applications" / "Codex.app", apps / "ChatGPT.app",
                                     home / "Applications" / "ChatGPT.app"}));
}

TEST_F(ProcessStop, TermIsEnoughAndTheRunningBundleIsRemembered) {
    struct Case {
        const char* name;
        fs::path running;              // bundle whose process runs
        std::vector<fs::path> idle;    // installed, not running
    };
    const Case cases[] = {
        {"system Codex", apps / "Codex.app", {home / "Applications" / "ChatGPT.app"}},
        {"ChatGPT in the user's folder", home / "Applications" / "ChatGPT.app", {apps / "Codex.app"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(apps);
        fs::remove_all(home / "Applications");
        const fs::path exe = make_bundle(c.running, "/usr/bin/sleep");
        for (const auto& b : c.idle) make_bundle(b, "/usr/bin/sleep");
        make_lock_files();
        Child app({exe.string(), "30"});
        await_running(1);

        const fs::path kill_log = recording_kill();
        codex::AppPathSlot app_path;
        ASSERT_TRUE(codex::stop_codex_processes(app_path));
        // The stop saw the process end after TERM: it never sent KILL.
        EXPECT_EQ(lines_of(kill_log), std::vector<std::string>{"-TERM " + std::to_string(app.pid())});
        fs::remove(kill_log);
        EXPECT_EQ(app.wait(2s), 128 + SIGTERM);
        EXPECT_EQ(app_path.get(), c.running);
        EXPECT_FALSE(lock_files_left());
        EXPECT_TRUE(fs::exists(support / "Codex" / "Preferences"));
        fs::remove_all(support);
    }
}

TEST_F(ProcessStop, KillFollowsWhenTermIsIgnored) {
    const fs::path exe = make_bundle(apps / "Codex.app", testsupport::binary_path("tests/fakes/ignore_term/fake_ignore_term"));
    make_lock_files();
    Child app({exe.string()});
    await_running(2);  // the app and the helper it forked

    const fs::path kill_log = recording_kill();
    codex::AppPathSlot app_path;
    auto [stopped, took] = timed_stop(app_path);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_GE(took, 700ms);  // the whole wait after TERM
    // TERM to the app and its helper, then one KILL to both: gone after the first KILL.
    const auto signals = lines_of(kill_log);
    ASSERT_EQ(signals.size(), 2u) << ::testing::PrintToString(signals);
    EXPECT_TRUE(signals[0].starts_with("-TERM ")) << signals[0];
    EXPECT_EQ(signals[1], "-KILL" + signals[0].substr(5));
    EXPECT_EQ(std::count(signals[0].begin(), signals[0].end(), ' '), 2) << signals[0];
    EXPECT_EQ(app.wait(2s), 128 + SIGKILL);
    auto left = codex::find_app_pids(codex::codex_app_candidates());
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
    EXPECT_FALSE(lock_files_left());
}

TEST_F(ProcessStop, GivesUpAfterTheWaitsWhenNothingDies) {
    // A kill tool that only records: the process survives every signal.
    write_script(root / "tools" / "kill", "echo \"$@\" >> \"" + (root / "kill.log").string() + "\"\n");
    const fs::path exe = make_bundle(apps / "Codex.app", "/usr/bin/sleep");
    make_lock_files();
    Child app({exe.string(), "30"});
    await_running(1);

    codex::AppPathSlot app_path;
    auto [stopped, took] = timed_stop(app_path);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "Codex 仍在运行，无法安全重新打开。请先退出 Codex 后重试。");
    EXPECT_GE(took, 3000ms);
    // The waits add up to 3 s; each listing adds the time a ps run takes, which on a loaded
    // machine can be a lot, so the upper bound only rules out waiting for something else.
    EXPECT_LT(took, 15000ms);
    const std::string pid = std::to_string(app.pid());
    EXPECT_EQ(lines_of(root / "kill.log"), (std::vector<std::string>{"-TERM " + pid, "-KILL " + pid, "-KILL " + pid}));
    EXPECT_TRUE(lock_files_left());
    EXPECT_TRUE(app.running());
}

TEST_F(ProcessStop, AListingThatCannotBeTakenIsNeverNothingRunning) {
    write_script(root / "tools" / "ps", "echo run >> \"" + (root / "ps.log").string() + "\"\nexit 1\n");
    make_lock_files();

    // No bundle installed: the stop succeeds without listing anything or touching the locks.
    codex::AppPathSlot app_path;
    ASSERT_TRUE(codex::stop_codex_processes(app_path));
    EXPECT_FALSE(fs::exists(root / "ps.log"));
    EXPECT_TRUE(lock_files_left());

    // Installed: the failed listing fails the stop, with the exit status in the text.
    make_bundle(apps / "Codex.app", "/usr/bin/sleep");
    auto stopped = codex::stop_codex_processes(app_path);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "无法检查 Codex 是否仍在运行：进程列表为空（退出状态 1）");
    EXPECT_TRUE(lock_files_left());
    EXPECT_FALSE(app_path.get());

    // A ps that says why: its words are kept.
    write_script(root / "tools" / "ps", "echo 'ps: cannot open /proc' >&2\nexit 1\n");
    stopped = codex::stop_codex_processes(app_path);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "无法检查 Codex 是否仍在运行：ps: cannot open /proc");
}

TEST_F(ProcessStop, WaitPollsTheListingAboutEveryTenthOfASecond) {
    // The fake ps notes when it starts (in ns) and its arguments, then lists for real.
    const fs::path log = root / "ps.log";
    write_script(root / "tools" / "ps", "echo \"$(date +%s%N) $@\" >> \"" + log.string() + "\"\nexec /bin/ps \"$@\"\n");
    const fs::path exe = make_bundle(apps / "Codex.app", "/usr/bin/sleep");
    auto calls = [&] {
        std::vector<std::pair<long long, std::string>> out;
        for (const auto& line : lines_of(log)) {
            const auto space = line.find(' ');
            out.emplace_back(std::stoll(line.substr(0, space)), line.substr(space + 1));
        }
        return out;
    };
    // No listing without the pause: consecutive runs start at least 100 ms apart, however long
    // each run takes.
    auto expect_paused = [&] {
        const auto c = calls();
        for (std::size_t i = 1; i < c.size(); ++i)
            EXPECT_GE(c[i].first - c[i - 1].first, 100'000'000) << "listing " << i;
    };

    {
        // Still running when the limit passes: false, after the limit.
        Child app({exe.string(), "30"});
        await_running(1);
        fs::remove(log);
        const auto start = std::chrono::steady_clock::now();
        auto gone = codex::wait_processes_gone(codex::codex_app_candidates(), 1000ms);
        ASSERT_TRUE(gone) << gone.error();
        EXPECT_FALSE(*gone);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
        const auto c = calls();
        ASSERT_GE(c.size(), 2u);  // one listing at the start and one at the limit, at least
        EXPECT_EQ(c.front().second, "-ww -axo pid=,ppid=,command=");
        expect_paused();
    }
    {
        // Polls while the process runs, and sees it end long before a far limit.
        Child app({exe.string(), "30"});
        await_running(1);
        fs::remove(log);
        std::atomic<int> result{-1};  // -1 waiting, 0 not gone, 1 gone, 2 failed
        std::thread waiter([&] {
            auto gone = codex::wait_processes_gone(codex::codex_app_candidates(), 60000ms);
            result = !gone ? 2 : *gone ? 1 : 0;
        });
        // Several listings while it runs: a wait that slept through its limit would list once.
        const bool polled = testsupport::wait_until([&] { return calls().size() >= 3; }, 30s);
        app.terminate();
        // The end shows at the next poll, long before the 60 s limit.
        const bool ended = testsupport::wait_until([&] { return result.load() != -1; }, 30s);
        waiter.join();  // on a failed expectation this waits out the limit, then fails
        EXPECT_TRUE(polled);
        EXPECT_TRUE(ended);
        EXPECT_EQ(result.load(), 1);
        expect_paused();
    }
}

}  // namespace
