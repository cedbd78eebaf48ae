// Opening and stopping Claude Desktop for real: a fake bundle whose executable opens an X window
// under a private Xvfb with openbox, started through "open -a", its window found by the real
// tarnwick beside the program, and stopped with pgrep and kill. codesign and lipo are scripted
// fakes (they do not exist here).
#include <signal.h>

#include <gtest/gtest.h>

#include "claude/desktop_app.hpp"
#include "claude/gateway_profiles.hpp"
#include "core/runtime.hpp"
#include "platform/app_bundles.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using core::Json;
namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

class ClaudeApp : public ::testing::Test {
protected:
    // The X server is shared by every test in the suite and exists before any fixture object is
    // built, which matters because the display member below reads xserver->display() while the
    // fixture is being constructed.
    static void SetUpTestSuite() { xserver = new testsupport::XServer(true); }
    static void TearDownTestSuite() {
        delete xserver;
        xserver = nullptr;
    }

    // Members are built in declaration order, so every environment override further down is
    // already in place when this body creates the app state and install context under root/claude.
    ClaudeApp() {
        auto created = claude::create_claude_app_state(root / "claude", nullptr);
        EXPECT_TRUE(created) << (created ? "" : created.error());
        state = *created;
        // Every message the app emits is kept in sent under the mutex; reports() reads the same
        // list under the same lock and keeps only the progress ones.
        app.emit = [this](const Json& m) -> core::Status {
            std::lock_guard lock(mutex);
            sent.push_back(m);
            return {};
        };
        auto made = claude::claude_install_context(app, *state);
        EXPECT_TRUE(made);
        context = *made;
        // The default bundle lives under the context's home, and its executable is a copy of the
        // X11 window fake unless a test installs another program over it.
        bundle = context.home / "Applications/Claude.app";
        install(testsupport::binary_path("tests/fakes/x11window/x11window"));
    }
    // The destructor body runs before the members are destroyed, so the environment overrides
    // still hold while processes are looked up and the runtime is stopped. The system copy is
    // searched too because one test installs its bundle there.
    ~ClaudeApp() override {
        // Every copy of the fake app this test started ends here, by its pid.
        for (const auto& b : {bundle, claude::claude_system_applications_dir() / "Claude.app"})
            if (auto pids = platform::processes_started_as(b / "Contents/MacOS/Claude"))
                for (int pid : *pids) ::kill(pid, SIGKILL);
        core::stop_runtime();
    }

    // An empty where means the per-home bundle. overwrite_existing lets a test replace the program
    // the constructor already copied, and owner_all keeps the copy executable.
    void install(const fs::path& program, const fs::path& where = {}) {
        const fs::path exe = (where.empty() ? bundle : where) / "Contents/MacOS/Claude";
        fs::create_directories(exe.parent_path());
        fs::copy_file(program, exe, fs::copy_options::overwrite_existing);
        fs::permissions(exe, fs::perms::owner_all);
    }

    // A failed lookup counts as nothing running, so tests can compare the result with an empty
    // list.
    std::vector<int> running() {
        auto pids = platform::processes_started_as(bundle / "Contents/MacOS/Claude");
        return pids ? *pids : std::vector<int>{};
    }
    // Only messages whose type is progress are kept, and from each only its meta text, in emit
    // order.
    std::vector<std::string> reports() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& m : sent)
            if (m["type"] == "progress") out.push_back(m["meta"].get<std::string>());
        return out;
    }
    // The profile file is named after the profile UUID derived from the name, in the config
    // library directory, and holds a gateway profile with a base URL, a key and one model, which
    // the tests treat as complete.
    void write_complete_profile(const char* name) {
        const fs::path lib = state->config_library_dir;
        write_file(lib / (claude::claude_profile_uuid(name) + ".json"),
                   claude::gateway_profile("https://relay.test", "sk-k", {"claude-sonnet-4"}).dump());
    }

    static testsupport::XServer* xserver;
    testsupport::TempDir root, logs;
    // These overrides point the app's data roots into the temporary directory and select the
    // scripted tool fakes, which append each command line they receive to tools.log.
    testsupport::ScopedEnv test_root{"MORVEL_TEST_APPDATA", root.path().string()};
    testsupport::ScopedEnv claude_root{"OSTREL_TEST_APPDATA", (root / "claude").string()};
    testsupport::ScopedEnv display{"DISPLAY", xserver->display()};
    testsupport::ScopedEnv tools{"MORVEL_TEST_TOOLS",
                                 testsupport::source_path("tests/integration/claude_app/fixtures/tools").string()};
    testsupport::ScopedEnv tools_log{"FAKE_TOOLS_LOG", (logs / "tools.log").string()};
    // These are the passing answers: codesign reports this authority and lipo reports both
    // architectures. The checks test overrides them case by case.
    testsupport::ScopedEnv authority{"FAKE_CODESIGN_AUTHORITY", "Developer ID Application: Anthropic, PBC (Q6L2SF6YDW)"};
    testsupport::ScopedEnv archs{"FAKE_LIPO_ARCHS", "x86_64 arm64"};
    std::shared_ptr<claude::AppState> state;
    claude::AppHandle app;
    claude::ClaudeInstallContext context;
    fs::path bundle;
    std::mutex mutex;
    std::vector<Json> sent;
};

testsupport::XServer* ClaudeApp::xserver = nullptr;

// A start with restart false and no gateway profile. The pid in the result is the one process
// found running from the bundle, and the bounds come from the window the fake opens.
TEST_F(ClaudeApp, StartOpensTheBundleAndTheHelperFindsItsWindowThenStopEndsIt) {
    auto shown = claude::open_claude_app(context, *state, false);
    ASSERT_TRUE(shown) << shown.error();
    const auto pids = running();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ((*shown)["pid"], pids[0]);
    EXPECT_EQ((*shown)["windowVisible"], true);
    EXPECT_EQ((*shown)["bounds"]["Width"], 800);
    EXPECT_EQ((*shown)["gateway"], false);
    // No gateway profile: nothing to stop for, the desktop configuration is left alone.
    EXPECT_EQ(reports(), (std::vector<std::string>{"正在打开 Claude 窗口…"}));
    EXPECT_FALSE(fs::exists(state->desktop_config_path));
    // Each developer settings file is written with dev tools allowed, even though the desktop
    // configuration is not created.
    for (const auto& path : state->developer_settings_paths) EXPECT_EQ(read_file(path), "{\n  \"allowDevTools\": true\n}");
    const std::string b = bundle.string();
    // The log shows the order of the bundle checks: a deep strict signature verify, then the
    // detailed signature display, then lipo on the executable inside the bundle.
    EXPECT_EQ(read_file(logs / "tools.log"), "codesign --verify --deep --strict " + b + "\ncodesign -dv --verbose=4 " + b +
                                                 "\nlipo -archs " + b + "/Contents/MacOS/Claude\n");

    // A second start finds it running and brings it forward instead of starting another.
    ASSERT_TRUE(claude::open_claude_app(context, *state, false));
    // Same pid list as before: no second process was launched.
    EXPECT_EQ(running(), pids);

    ASSERT_TRUE(claude::stop_claude_app(context));
    EXPECT_TRUE(running().empty());
}

// With a complete profile and an applied id pointing at a profile that no longer exists, the first
// start rewrites the applied id to the default and changes the desktop configuration from
// first-party to the gateway mode.
TEST_F(ClaudeApp, RestartSwitchesToTheGatewayViewAndAPlainStartLeavesItRunning) {
    write_complete_profile("N丨Cluade-3");
    write_file(state->config_library_dir / "_meta.json",
               R"({"entries":[],"appliedId":")" + claude::claude_profile_uuid("deleted") + R"("})");
    write_file(state->desktop_config_path, R"({"keep":1,"deploymentMode":"1p"})");

    ASSERT_TRUE(claude::open_claude_app(context, *state, false));
    const auto first = running();
    ASSERT_EQ(first.size(), 1u);
    auto meta = Json::parse(read_file(state->config_library_dir / "_meta.json"));
    EXPECT_EQ(meta["appliedId"], claude::default_applied_profile_id());
    // Unknown keys such as keep survive, deploymentMode becomes 3p and a preferences object with
    // the sidebar mode is added.
    EXPECT_EQ(read_file(state->desktop_config_path),
              "{\n  \"keep\": 1,\n  \"deploymentMode\": \"3p\",\n  \"preferences\": {\n    \"sidebarMode\": \"epitaxy\"\n  }\n}");

    // Already in the gateway view with a complete profile: a start keeps the running copy.
    auto again = claude::open_claude_app(context, *state, false);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["gateway"], true);
    EXPECT_EQ(running(), first);

    // A restart always stops it first.
    auto restarted = claude::open_claude_app(context, *state, true);
    ASSERT_TRUE(restarted) << restarted.error();
    const auto second = running();
    ASSERT_EQ(second.size(), 1u);
    // Each list holds one pid, so being unequal means the restart ran a new process rather than
    // keeping the old one.
    EXPECT_NE(second, first);
    EXPECT_EQ((*restarted)["pid"], second[0]);
    EXPECT_EQ(reports().back(), "正在打开 Claude Gateway 的 Code 界面…");
}

// The install record points at a copy in the system Applications directory, so the signature check
// runs on that path rather than on the per-home bundle.
TEST_F(ClaudeApp, InstallRecordPicksTheSystemCopyAndBadPreferencesAreNotOverwritten) {
    const fs::path system_copy = claude::claude_system_applications_dir() / "Claude.app";
    install(testsupport::binary_path("tests/fakes/x11window/x11window"), system_copy);
    write_file(context.install_record_path, R"({"path":")" + system_copy.string() + R"("})");
    write_complete_profile("N丨Cluade-3");
    // preferences is a string here, not an object, so the app refuses rather than replacing it.
    write_file(state->desktop_config_path, R"({"preferences":"dark"})");

    auto refused = claude::open_claude_app(context, *state, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Claude 的偏好设置格式异常，未覆盖现有配置。");
    EXPECT_EQ(read_file(state->desktop_config_path), R"({"preferences":"dark"})");
    EXPECT_NE(read_file(logs / "tools.log").find("codesign --verify --deep --strict " + system_copy.string() + "\n"),
              std::string::npos);
    // running() looks only at the per-home bundle; nothing was launched from there.
    EXPECT_TRUE(running().empty());
}

// Each case breaks one check, and restart is true, yet the expected refusal comes before any
// progress report and before any process is started or stopped.
TEST_F(ClaudeApp, BundlesThatFailTheirChecksAreRefusedBeforeAnythingIsStopped) {
    struct Case {
        const char* authority;
        const char* archs;
        bool tools;
        std::string error;
        // The default team is the one in the authority's parentheses; only the third case sets a
        // different one.
        const char* team = "Q6L2SF6YDW";
    } cases[] = {
        {"Developer ID Application: Someone Else (X)", "arm64", true, "Claude 应用的官方签名未通过校验。"},
        // The maker's name elsewhere than at the start of the authority's name.
        {"Developer ID Application: Not Anthropic (Q6L2SF6YDW)", "arm64", true, "Claude 应用的官方签名未通过校验。"},
        // The signature's team is not the one the authority names.
        {"Developer ID Application: Anthropic, PBC (Q6L2SF6YDW)", "arm64", true, "Claude 应用的官方签名未通过校验。",
         "ZZZZZZZZZZ"},
        {"Developer ID Application: Anthropic, PBC (Q6L2SF6YDW)", "x86_64 arm64e", true,
         "Claude 安装包不支持 Apple Silicon。"},
        // Without the fakes this system has no codesign: the check refuses clearly.
        {"", "", false, "此系统上没有 codesign，无法完成该操作。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        testsupport::ScopedEnv a("FAKE_CODESIGN_AUTHORITY", std::string(c.authority));
        testsupport::ScopedEnv l("FAKE_LIPO_ARCHS", std::string(c.archs));
        testsupport::ScopedEnv team("FAKE_CODESIGN_TEAM", std::string(c.team));
        // For the case without tools, std::nullopt is passed in place of the fixtures' tools
        // directory.
        testsupport::ScopedEnv t("MORVEL_TEST_TOOLS", c.tools ? std::optional<std::string>(
                                                                    testsupport::source_path(
                                                                        "tests/integration/claude_app/fixtures/tools")
                                                                        .string())
                                                              : std::nullopt);
        auto refused = claude::open_claude_app(context, *state, true);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(running().empty());
    // With the bundle gone, the refusal is the not-installed message rather than a check failure.
    fs::remove_all(bundle);
    auto missing = claude::open_claude_app(context, *state, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "未检测到 Claude Desktop，请先点击安装 Claude。");
}

// The stubborn program is started directly, not through the app, and the stop must report that it
// is still running rather than killing it.
TEST_F(ClaudeApp, AnAppThatIgnoresTheRequestToQuitFailsTheStop) {
    install(testsupport::binary_path("tests/fakes/ignore_term/fake_ignore_term"));
    testsupport::Child stubborn({(bundle / "Contents/MacOS/Claude").string()});
    ASSERT_TRUE(testsupport::wait_until([&] { return running().size() == 2; }, 10s));  // it and its helper
    const auto started = std::chrono::steady_clock::now();
    auto stopped = claude::stop_claude_app(context);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "Claude 仍在运行，请关闭后再重试。");
    // The lower bound shows the stop waited through its full run of checks before giving up.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);  // 100 checks about 100 ms apart
}

// The failure text carries the exit code and then stdout followed by stderr, with no separator
// between them.
TEST(ClaudeCommands, OutputOfBothStreamsAndTheExitCode) {
    auto failed = claude::run_system_command("/bin/sh", {"-c", "printf out; printf err >&2; exit 2"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "系统操作失败（2）：outerr");
    // The command sees a fixed locale: LC_ALL is C and LANG is en_US.UTF-8.
    auto env = claude::run_system_command("/bin/sh", {"-c", "printf \"$LC_ALL $LANG\""});
    ASSERT_TRUE(env);
    EXPECT_EQ(*env, "C en_US.UTF-8");
    // A 200 ms limit ends the 30 second sleep and yields the timeout message.
    auto slow = claude::run_system_command("/bin/sh", {"-c", "exec sleep 30"}, 200ms);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), "系统操作超时，请重试。");
    // Regex metacharacters in the path are escaped, the pattern is anchored at the start, and
    // /Contents/ is appended, so only processes run from inside that bundle match.
    EXPECT_EQ(claude::claude_process_pattern("/a+b/Claude.app"), R"(^/a\+b/Claude\.app/Contents/)");
}

}  // namespace
