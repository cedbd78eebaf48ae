// "start-zcode" and "restart-zcode" through the module's dispatcher with fake ZCode bundles whose
// program is a real process named ZCode: one that quits when asked and one that never does.
// The phases share one test: they all look for processes named ZCode, so they must not run side
// by side.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/json.hpp"
#include "platform/app_bundles.hpp"
#include "test_support.hpp"
#include "zcode/dispatcher.hpp"
#include "zcode/macos.hpp"

namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

// Copies the program in as the bundle's Contents/MacOS/ZCode and makes it owner-executable. It
// returns that path, which is what processes are matched against.
fs::path make_bundle(const fs::path& bundle, const fs::path& program) {
    const fs::path exe = bundle / "Contents/MacOS/ZCode";
    fs::create_directories(exe.parent_path());
    fs::copy_file(program, exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms::owner_all);
    return exe;
}

// A failed lookup fails the test and yields an empty list, so wait_until loops keep polling and do
// not crash.
std::vector<int> pids_of(const fs::path& exe) {
    auto pids = platform::processes_started_as(exe);
    EXPECT_TRUE(pids) << pids.error();
    return pids ? *pids : std::vector<int>{};
}

// Ends every process of the programs when the test ends, whichever way it ends.
struct KillOnExit {
    std::vector<fs::path> programs;
    ~KillOnExit() {
        for (const auto& exe : programs) {
            if (auto pids = platform::processes_started_as(exe))
                for (int pid : *pids) ::kill(pid, SIGKILL);
        }
    }
};

class ZcodeProcess : public ::testing::Test {
protected:
    ZcodeProcess() {
        auto created = zcode::create_zcode_app_state(data / "zcode", std::make_shared<account::AccountStore>());
        EXPECT_TRUE(created);
        state = *created;
        app.emit = [this](const Json& m) {
            sent.push_back(m);
            return core::Status{};
        };
    }

    // Dispatches from the "main" window and flattens each message to its type plus busy, text,
    // message and level, in that order. Strings appear raw and other values dumped:
    // {"type":"launcher-operation","busy":true} becomes "launcher-operation true", and a log with
    // text T and level ok becomes "log T ok".
    std::vector<std::string> run(const std::string& action) {
        sent.clear();
        auto st = zcode::dispatch_zcode_action(app, "main", *state, Json{{"action", action}});
        EXPECT_TRUE(st) << st.error();
        std::vector<std::string> out;
        for (const auto& m : sent) {
            std::string line = m["type"].get<std::string>();
            for (const char* key : {"busy", "text", "message", "level"})
                if (m.contains(key)) line += " " + (m[key].is_string() ? m[key].get<std::string>() : m[key].dump());
            out.push_back(line);
        }
        return out;
    }

    // Success is bracketed by the busy flag, with status, toast and log inside.
    static std::vector<std::string> success(const std::string& text) {
        return {"launcher-operation true", "status " + text, "toast " + text, "log " + text + " ok",
                "launcher-operation false"};
    }
    // On failure the bracket closes first. The status then carries a generic text, and the toast
    // and log carry the specific one at level error.
    static std::vector<std::string> failure(const std::string& text) {
        return {"launcher-operation true", "launcher-operation false", "status 操作未完成，请查看提示后重试。",
                "toast " + text, "log " + text + " error"};
    }

    testsupport::TempDir data;
    testsupport::ScopedEnv root{"MORVEL_TEST_APPDATA", data.path().string()};
    std::shared_ptr<zcode::AppState> state;
    zcode::AppHandle app;
    std::vector<Json> sent;
};

TEST_F(ZcodeProcess, StartRestartAndAZcodeThatNeverQuits) {
    const fs::path user_app = data / "zcode/home/Applications/ZCode.app";
    const fs::path system_app = data / "Applications/ZCode.app";
    KillOnExit cleanup{{user_app / "Contents/MacOS/ZCode", system_app / "Contents/MacOS/ZCode"}};

    {
        SCOPED_TRACE("nothing installed; a bundle folder without its program does not count");
        // A MacOS folder with no program in it must still read as "not installed".
        fs::create_directories(system_app / "Contents/MacOS");
        EXPECT_EQ(run("start-zcode"), failure("未找到 ZCode，请先点击安装 ZCode。"));
        EXPECT_EQ(run("restart-zcode"), failure("未找到 ZCode，请先点击安装 ZCode。"));
    }

    const fs::path idle = make_bundle(user_app, testsupport::binary_path("tests/fakes/idle_app/fake_idle_app"));
    int first = 0;
    {
        SCOPED_TRACE("start from the user's Applications folder, then start again while it runs");
        // The lookup succeeds and finds a bundle, and that bundle is the user's copy, the only one
        // with a program.
        auto found = zcode::find_zcode_app();
        ASSERT_TRUE(found && *found);
        EXPECT_EQ(**found, user_app);
        EXPECT_EQ(run("start-zcode"), success("ZCode 已启动。"));
        ASSERT_TRUE(testsupport::wait_until([&] { return pids_of(idle).size() == 1; }, 10s));
        first = pids_of(idle).front();
        EXPECT_TRUE(*zcode::zcode_process_running());
        // A second start still reports success but must not add a process.
        EXPECT_EQ(run("start-zcode"), success("ZCode 已启动。"));
        EXPECT_EQ(pids_of(idle), std::vector<int>{first}) << "a running ZCode is not started twice";
    }
    {
        SCOPED_TRACE("restart: the running ZCode quits and a new one starts");
        EXPECT_EQ(run("restart-zcode"), success("ZCode 已重启。"));
        ASSERT_TRUE(testsupport::wait_until([&] { return pids_of(idle).size() == 1; }, 10s));
        EXPECT_NE(pids_of(idle).front(), first);
    }
    {
        SCOPED_TRACE("restart while nothing runs is a plain start");
        // SIGKILL leaves nothing running, so the restart below has nothing to quit.
        for (int pid : pids_of(idle)) ::kill(pid, SIGKILL);
        ASSERT_TRUE(testsupport::wait_until([&] { return !*zcode::zcode_process_running(); }, 10s));
        EXPECT_EQ(run("restart-zcode"), success("ZCode 已重启。"));
        ASSERT_TRUE(testsupport::wait_until([&] { return pids_of(idle).size() == 1; }, 10s));
        // SIGTERM ends the idle fake, so the last phase starts with no ZCode running.
        for (int pid : pids_of(idle)) ::kill(pid, SIGTERM);
        ASSERT_TRUE(testsupport::wait_until([&] { return !*zcode::zcode_process_running(); }, 10s));
    }
    {
        SCOPED_TRACE("a ZCode that never quits: the wait gives up and nothing is opened");
        // The system copy now has a program, so start picks it over the user's. This fake ignores
        // SIGTERM and runs a helper process.
        const fs::path stubborn = make_bundle(system_app, testsupport::binary_path("tests/fakes/ignore_term/fake_ignore_term"));
        EXPECT_EQ(run("start-zcode"), success("ZCode 已启动。")) << "/Applications comes first";
        ASSERT_TRUE(testsupport::wait_until([&] { return pids_of(stubborn).size() == 2; }, 10s));  // it and its helper
        const auto running = pids_of(stubborn);
        // Three checks, each followed by a 20 ms wait: at least 60 ms before the restart gives up.
        // It fails with the same processes running and opens neither copy.
        state->quit_wait = {3, 20ms};
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(run("restart-zcode"), failure("ZCode 尚未退出，请先处理软件中的确认窗口后重试。"));
        EXPECT_GE(std::chrono::steady_clock::now() - started, 60ms) << "three checks, each followed by its wait";
        EXPECT_EQ(pids_of(stubborn), running);
        EXPECT_TRUE(pids_of(idle).empty()) << "the user's copy is not opened either";
    }
}

// A bundle whose program is a link to a shared binary: start and restart reach only what was
// started from the bundle, never another process of the same binary.
TEST_F(ZcodeProcess, OnlyProcessesStartedFromTheBundleCount) {
    const fs::path idle_binary = testsupport::binary_path("tests/fakes/idle_app/fake_idle_app");
    const fs::path user_app = data / "zcode/home/Applications/ZCode.app";
    const fs::path exe = user_app / "Contents/MacOS/ZCode";
    fs::create_directories(exe.parent_path());
    // The bundle's program is a symlink, so processes started through it and processes started
    // directly share one binary.
    fs::create_symlink(idle_binary, exe);
    KillOnExit cleanup{{exe}};
    testsupport::Child unrelated({idle_binary.string()});
    // Past its exec: its command line names the shared binary itself.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            // Reads argv[0] from /proc. Until the child has exec'd, its command line is still the
            // parent's, and the check below would prove nothing.
            std::ifstream in("/proc/" + std::to_string(unrelated.pid()) + "/cmdline", std::ios::binary);
            std::string argv0;
            std::getline(in, argv0, '\0');
            return argv0 == idle_binary.string();
        },
        10s));

    // Before any start, the process started from the shared binary is not matched to the bundle.
    EXPECT_TRUE(pids_of(exe).empty()) << "the other process of the same binary is not the bundle's";
    EXPECT_EQ(run("start-zcode"), success("ZCode 已启动。"));
    ASSERT_TRUE(testsupport::wait_until([&] { return pids_of(exe).size() == 1; }, 10s)) << "started, not taken for running";
    const int first = pids_of(exe).front();
    EXPECT_NE(first, unrelated.pid());

    EXPECT_EQ(run("restart-zcode"), success("ZCode 已重启。"));
    ASSERT_TRUE(testsupport::wait_until([&] { return pids_of(exe).size() == 1 && pids_of(exe).front() != first; }, 10s));
    // The restart replaced the bundle's process while the unrelated one kept running.
    EXPECT_TRUE(unrelated.running()) << "the quit reached only the bundle's process";
}

TEST_F(ZcodeProcess, UpdateActionsForDirectCallers) {
    testsupport::TempDir tools;
    // The fake open writes its arguments, one per line, into open.log beside itself.
    testsupport::write_file(tools / "open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/open.log\"\n");
    fs::permissions(tools / "open", fs::perms::owner_all);
    testsupport::ScopedEnv fake_tools("MORVEL_TEST_TOOLS", tools.path().string());
    // check-update only toasts the current version. download-update emits nothing and opens the
    // project page through the fake tool.
    EXPECT_EQ(run("check-update"), std::vector<std::string>{"toast 当前版本 v1.0.2"});
    EXPECT_TRUE(run("download-update").empty());
    EXPECT_EQ(testsupport::read_file(tools / "open.log"), "https://quenvar.top/morvelpro/\n");
}

TEST_F(ZcodeProcess, LongOperationsAreGatedByTheBusyFlagAndTheWindow) {
    // Another long operation holds the module: only the info toast, no bracket, nothing started.
    state->busy_flag = true;
    // While busy, start-zcode sends one toast marked not as an error, with no busy bracket, and
    // clears no flag.
    EXPECT_EQ(run("start-zcode"), std::vector<std::string>{"toast 正在处理，请稍候。"});
    EXPECT_EQ(sent[0]["error"], false);
    EXPECT_TRUE(state->busy_flag.load()) << "the running operation keeps its flag";
    state->busy_flag = false;

    sent.clear();
    // A window other than "main" is refused with an error and no messages at all.
    auto refused = zcode::dispatch_zcode_action(app, "payment", *state, Json{{"action", "restart-zcode"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "此窗口不能执行本地操作。");
    EXPECT_TRUE(sent.empty());
}

}  // namespace
