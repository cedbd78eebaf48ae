// The shell's background tasks: the runtime-state report and the account sync.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "account/state.hpp"
#include "account/store.hpp"
#include "app/account_sync.hpp"
#include "app/runtime_state.hpp"
#include "app/shell.hpp"
#include "core/runtime.hpp"
#include "fake_host.hpp"
#include "platform/processes.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

class BackgroundTasks : public ::testing::Test {
protected:
    void TearDown() override {
        core::stop_runtime();
        app::set_runtime_probe({});
    }

    // The host messages delivered so far, as module event and message. They reach the host on
    // the UI thread, in order: once a task posted now has run there, all sent before have arrived.
    std::vector<apptest::Delivered> delivered(const std::string& type) {
        auto flushed = std::make_shared<std::atomic<bool>>(false);
        core::post_to_main([flushed] { *flushed = true; });
        EXPECT_TRUE(testsupport::wait_until([&] { return flushed->load(); }, 5s));
        std::vector<apptest::Delivered> out;
        for (auto& e : host.events())
            if (e.kind == "eval")
                for (auto& d : apptest::decode_deliveries(e.text))
                    if (d.message.value("type", "") == type) out.push_back(d);
        return out;
    }

    testsupport::TempDir data;
    testsupport::ScopedEnv test_mode{"MORVEL_TEST_APPDATA", data.path().string()};
    apptest::FakeHost host;
    app::Shell shell{host, "codex"};
};

// An outside application's bundle whose executable is a copy of a real program, named as the
// application is.
std::unique_ptr<testsupport::Child> start_bundle(const testsupport::TempDir& dir, const std::string& name) {
    auto exe = dir / (name + ".app/Contents/MacOS/" + name);
    std::filesystem::create_directories(exe.parent_path());
    std::filesystem::copy_file("/bin/sleep", exe);
    return std::make_unique<testsupport::Child>(std::vector<std::string>{exe.string(), "60"});
}

TEST_F(BackgroundTasks, TheRuntimeStateSeesAnApplicationStartAndStop) {
    // In test mode the report never looks (the self-test must not depend on the machine).
    app::report_runtime_state(shell, "codex", true);
    auto first = delivered("runtime-state");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].event, "brisant:host-message");
    EXPECT_EQ(first[0].message.dump(), R"({"type":"runtime-state","running":false,"completed":true})");

    // The look at /proc itself, as the report makes it outside test mode. Other tests running at
    // the same time start fake Codex, ZCode and Claude programs, so this one looks for programs
    // named after each module and this process, which only it starts.
    EXPECT_EQ(app::runtime_process_name("codex"), "Codex");
    EXPECT_EQ(app::runtime_process_name("zcode"), "ZCode");
    EXPECT_EQ(app::runtime_process_name("claude"), "Claude");
    const std::string tag = std::to_string(::getpid() % 100000);
    app::set_runtime_probe([tag](const std::vector<std::string>& modules) {
        std::vector<std::string> names;
        for (const auto& m : modules) names.push_back(app::runtime_process_name(m) + tag);
        return platform::processes_running(names);
    });
    testsupport::TempDir apps;
    auto codex = start_bundle(apps, "Codex" + tag);
    // A script named as the application counts too (its process is named after the script).
    auto script = apps / ("ZCode" + tag + ".app/Contents/MacOS/ZCode" + tag);
    std::filesystem::create_directories(script.parent_path());
    testsupport::write_file(script, "#!/bin/sh\nsleep 60\n");
    ::chmod(script.c_str(), 0755);
    testsupport::Child zcode({script.string()});

    auto running = [&](const std::string& module) {
        host.clear();
        app::report_runtime_state(shell, module, false);
        auto got = delivered("runtime-state");
        return got.size() == 1 && got[0].message["running"] == true;
    };
    EXPECT_TRUE(testsupport::wait_until([&] { return running("codex") && running("zcode"); }, 10s));
    EXPECT_FALSE(running("claude"));
    codex->terminate();
    zcode.terminate();
    EXPECT_FALSE(running("codex"));
    EXPECT_FALSE(running("zcode"));
    auto looked = platform::process_named_running("Codex" + tag);
    ASSERT_TRUE(looked);
    EXPECT_FALSE(*looked);
    // Names are matched whole, as `pgrep -x` does; one longer than the kernel's 15-byte command
    // name is matched by the executable's whole file name.
    auto long_named = start_bundle(apps, "ALongApplicationName");
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return platform::processes_running({"ALongApplicationName"}) == std::vector<bool>{true}; }, 10s));
    EXPECT_EQ(platform::processes_running({"ALongApplicationNa", "ALongApplicatio", "Code", "Codex ", ""}),
              (std::vector<bool>{false, true, false, false, false}));
}

TEST_F(BackgroundTasks, TheRuntimeStateTaskReportsEveryModuleEveryTwoSeconds) {
    app::set_runtime_probe([](const std::vector<std::string>& modules) {
        std::vector<bool> out;
        for (const auto& m : modules) out.push_back(m == "zcode");
        return out;
    });
    const auto start = std::chrono::steady_clock::now();
    app::runtime_state_task(shell);
    ASSERT_TRUE(testsupport::wait_until([&] { return delivered("runtime-state").size() >= 6; }, 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);  // two cycles, each after its 2 s
    auto got = delivered("runtime-state");
    const std::vector<std::string> events = {"brisant:host-message", "tamblin:host-message", "ostrel:host-message"};
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].event, events[i % 3]);
        EXPECT_EQ(got[i].message["running"], i % 3 == 1);
        EXPECT_EQ(got[i].message["completed"], false);
    }
    // Each cycle hands its three reports to the window as one script, in module order.
    std::vector<std::size_t> per_script;
    for (auto& e : host.events())
        if (e.kind == "eval") per_script.push_back(apptest::decode_deliveries(e.text).size());
    ASSERT_GE(per_script.size(), 2u);
    EXPECT_EQ(per_script[0], 3u);
    EXPECT_EQ(per_script[1], 3u);
}

TEST_F(BackgroundTasks, TheAccountSyncForwardsOnlyTheNewestOfQuickChanges) {
    // The module that shows the balance elsewhere: its first forward of a numbered message waits
    // until released, while more changes arrive.
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
        std::vector<Json> forwarded;
    };
    auto gate = std::make_shared<Gate>();
    app::ModuleDispatcher codex;
    codex.module = "codex";
    codex.forward_balance = [gate](const Json& message) {
        std::unique_lock lock(gate->mutex);
        gate->forwarded.push_back(message);
        if (message.contains("seq")) gate->cv.wait(lock, [&] { return gate->open; });
    };
    shell.register_module(std::move(codex));
    auto forwarded = [&] {
        std::lock_guard lock(gate->mutex);
        return gate->forwarded;
    };
    auto balance = [](int seq) {
        Json m;
        m["type"] = "balance";
        m["seq"] = seq;
        return m;
    };

    account::publish_account_update(balance(0));
    auto sync = app::start_account_sync(shell);
    // The start publishes the stored account's message, which differs, so it goes out at once.
    ASSERT_TRUE(testsupport::wait_until([&] { return forwarded().size() == 1; }, 10s));
    EXPECT_FALSE(forwarded()[0].contains("seq"));

    account::publish_account_update(balance(1));
    ASSERT_TRUE(testsupport::wait_until([&] { return forwarded().size() == 2; }, 10s));
    for (int seq = 2; seq <= 5; ++seq) account::publish_account_update(balance(seq));
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->cv.notify_all();
    ASSERT_TRUE(testsupport::wait_until([&] { return forwarded().size() == 3; }, 10s));
    EXPECT_EQ(forwarded()[2], balance(5));

    // Every page got the same: the stored account's message, then 1, then only the newest.
    auto pages = delivered("balance");
    ASSERT_EQ(pages.size(), 9u);
    const std::vector<std::string> events = {"brisant:host-message", "tamblin:host-message", "ostrel:host-message"};
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pages[i].event, events[i % 3]);
        EXPECT_EQ(pages[i].message.value("seq", -1), i < 3 ? -1 : (i < 6 ? 1 : 5));
    }
    // An equal message is no change: nothing more goes out.
    account::publish_account_update(balance(5));
    sync.reset();
    account::publish_account_update(balance(6));
    std::atomic<bool> drained{false};
    core::spawn([&] { drained = true; });
    ASSERT_TRUE(testsupport::wait_until([&] { return drained.load(); }, 5s));
    EXPECT_EQ(forwarded().size(), 3u);
}

}  // namespace
