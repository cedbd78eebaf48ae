// The polling loops of "hide", "show" and "status" against a scripted platform and clock.
#include <gtest/gtest.h>

#include <thread>

#include "fake_platform.hpp"
#include "tarnwick/core/window_helper.hpp"
#include "test_support.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakePlatform;

constexpr std::int32_t app_pid = 4242;
// main_window qualifies, while small_window is one unit short of the 400 width limit.
const WindowRecord main_window{app_pid, 0, Bounds{10, 20, 800, 600}};
const WindowRecord small_window{app_pid, 0, Bounds{10, 20, 399, 300}};
const std::string main_window_json = R"({"pid":4242,"windowVisible":true,"bounds":{"X":10,"Y":20,"Width":800,"Height":600}})";

// Public members: the case tables below script the fixture from outside.
class TarnwickPolling : public ::testing::Test {
public:
    // The bundle lives under a canonical temporary folder. app() sets only the executable path, so
    // lookups succeed through the executable.
    void SetUp() override {
        bundle = fs::canonical(tmp.path()) / "Claude.app";
        testsupport::write_file(bundle / "Contents/MacOS/Claude", "exe");
    }
    RunningApp app() const { return RunningApp{app_pid, std::nullopt, bundle / "Contents/MacOS/Claude"}; }
    void start_app() { platform.apps = {app()}; }
    Outcome run(Verb verb) { return run_command(Command{bundle.string(), verb}, platform, clock); }

    testsupport::TempDir tmp;
    fs::path bundle;
    FakePlatform platform;
    FakeClock clock;
};

// setup runs before the command and script runs inside each wait. The remaining fields are the
// expected status, error text, simulated time and number of hide requests.
struct HideCase {
    std::string name;
    std::function<void(TarnwickPolling&)> setup;
    std::function<void(TarnwickPolling&, int poll)> script;
    int status;
    std::string err;
    std::chrono::milliseconds elapsed;
    int hides;
};

// Hide waits in 100 ms polls for up to 3 s. It sends one hide request once the app is found, then
// succeeds at the first poll where the app is hidden or has no qualifying window. At the deadline,
// the error reflects the last poll: an app that quit at poll 5 reports "not found", and one that
// appeared at poll 10 but never hid reports "did not hide".
TEST_F(TarnwickPolling, HideOutcomes) {
    const std::vector<HideCase> cases = {
        {"not running", [](auto&) {}, nullptr, 1, "Claude application was not found", 3000ms, 0},
        {"running without a qualifying window", [](auto& t) { t.start_app(); t.platform.windows = {small_window}; },
         nullptr, 0, "", 100ms, 1},
        {"application hides on request",
         [](auto& t) {
             t.start_app();
             t.platform.windows = {main_window};
             t.platform.on_hide = [&t] { t.platform.hidden = true; };
         },
         nullptr, 0, "", 100ms, 1},
        {"windows go away on request",
         [](auto& t) {
             t.start_app();
             t.platform.windows = {main_window};
             t.platform.on_hide = [&t] { t.platform.windows.clear(); };
         },
         nullptr, 0, "", 100ms, 1},
        {"application ignores the request", [](auto& t) { t.start_app(); t.platform.windows = {main_window}; },
         nullptr, 1, "Claude window did not hide", 3000ms, 1},
        {"application quits before the deadline", [](auto& t) { t.start_app(); t.platform.windows = {main_window}; },
         [](auto& t, int poll) { if (poll == 5) t.platform.apps.clear(); }, 1, "Claude application was not found", 3000ms, 1},
        {"application starts late and ignores the request", [](auto& t) { t.platform.windows = {main_window}; },
         [](auto& t, int poll) { if (poll == 10) t.start_app(); }, 1, "Claude window did not hide", 3000ms, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per case, so no counters, windows or on_hide reaction leak into the next row.
        platform = FakePlatform{};
        clock = FakeClock{};
        c.setup(*this);
        if (c.script) clock.on_poll = [this, &c](int poll) { c.script(*this, poll); };
        auto o = run(Verb::hide);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(clock.elapsed(), c.elapsed);
        EXPECT_EQ(platform.hides, c.hides);
        // Hide never unhides, activates or launches the application.
        EXPECT_EQ(platform.unhides + platform.activations, 0);
        EXPECT_TRUE(platform.opened.empty());
    }
}

// The launch completes without error at poll 1, the app appears at poll 3, and a qualifying window
// appears at poll 6. Looks happen only after a wait, so 6 waits of 100 ms give 600 ms. Each poll
// that finds the app unhides it, activates it and fetches the window list once.
TEST_F(TarnwickPolling, ShowOpensOnceThenUnhidesAndActivatesEveryPollUntilAWindowQualifies) {
    fs::create_directory_symlink(bundle, bundle.parent_path() / "Link.app");
    const fs::path given = bundle.parent_path() / "Link.app";
    clock.on_poll = [&](int poll) {
        // An empty optional completes the launch with no error.
        if (poll == 1) platform.launch_done(std::nullopt);
        if (poll == 3) start_app();
        if (poll == 4) platform.windows = {small_window};
        if (poll == 6) platform.windows = {small_window, main_window};
    };
    auto o = run_command(Command{given.string(), Verb::show}, platform, clock);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, main_window_json);
    EXPECT_EQ(o.err, "");
    ASSERT_EQ(platform.opened.size(), 1u);
    EXPECT_EQ(platform.opened[0], given);  // as given: not resolved to the bundle
    EXPECT_EQ(clock.elapsed(), 600ms);
    // Polls 3 to 6 found the application; each asked once for the window list.
    EXPECT_EQ(platform.unhides, 4);
    EXPECT_EQ(platform.activations, 4);
    EXPECT_EQ(platform.window_fetches, 4);
    EXPECT_EQ(platform.hides, 0);
}

// A relative path is joined to the working folder before opening, so the opened path equals the
// absolute bundle. The working folder is restored before the first fatal assertion, so a failure
// does not leave it changed.
TEST_F(TarnwickPolling, ShowOpensARelativePathMadeAbsolute) {
    clock.on_poll = [&](int) { start_app(); platform.windows = {main_window}; };
    const fs::path cwd = fs::current_path();
    fs::current_path(bundle.parent_path());
    auto o = run_command(Command{"Claude.app", Verb::show}, platform, clock);
    fs::current_path(cwd);
    EXPECT_EQ(o.status, 0);
    ASSERT_EQ(platform.opened.size(), 1u);
    EXPECT_EQ(platform.opened[0], bundle);
}

// Neither the 399-wide window nor the layer 3 window qualifies. Show gives up after 45 s, which is
// 450 polls of 100 ms with one activation each.
TEST_F(TarnwickPolling, ShowGivesUpAfter45SecondsWithoutAQualifyingWindow) {
    start_app();
    platform.windows = {small_window, WindowRecord{app_pid, 3, Bounds{0, 0, 800, 600}}};
    auto o = run(Verb::show);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Claude has no visible main window");
    EXPECT_EQ(clock.elapsed(), 45000ms);
    EXPECT_EQ(platform.activations, 450);
}

// While terminated, the app counts as missing and is not unhidden. At poll 20 it is found,
// unhidden once and its window qualifies, so the command ends at 2000 ms.
TEST_F(TarnwickPolling, ShowTreatsATerminatedApplicationAsNotFound) {
    start_app();
    platform.windows = {main_window};
    platform.terminated = true;
    clock.on_poll = [&](int poll) { if (poll == 20) platform.terminated = false; };
    auto o = run(Verb::show);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, main_window_json);
    EXPECT_EQ(clock.elapsed(), 2000ms);
    EXPECT_EQ(platform.unhides, 1);
}

// The completion is copied into a thread and run there, and join makes it finish before the poll
// returns. The launch error is checked before the app is looked for, so the command fails at 200
// ms with no unhide.
TEST_F(TarnwickPolling, ShowEndsAtTheNextPollWithTheLaunchErrorFromAnotherThread) {
    clock.on_poll = [&](int poll) {
        if (poll != 2) return;
        std::thread([done = platform.launch_done] { done(std::string("launch refused: Permission denied")); }).join();
        start_app();  // even a window found in the same poll does not win over the error
        platform.windows = {main_window};
    };
    auto o = run(Verb::show);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "launch refused: Permission denied");
    EXPECT_EQ(clock.elapsed(), 200ms);
    EXPECT_EQ(platform.unhides, 0);
}

// Status waits once for 100 ms, then looks a single time. An app that is not running gets the same
// "no visible main window" message as one with nothing qualifying.
TEST_F(TarnwickPolling, StatusLooksOnceAndNeverLaunchesOrActivates) {
    struct Case {
        std::string name;
        bool running;
        std::vector<WindowRecord> windows;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"visible", true, {main_window}, main_window_json},
        {"not running", false, {main_window}, ""},
        {"hidden or minimized: nothing on screen", true, {}, ""},
        {"too small", true, {small_window}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform = FakePlatform{};
        clock = FakeClock{};
        if (c.running) start_app();
        platform.windows = c.windows;
        auto o = run(Verb::status);
        // Status 1 exactly when no JSON is printed.
        EXPECT_EQ(o.status, c.out.empty() ? 1 : 0);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.out.empty() ? "Claude has no visible main window" : "");
        EXPECT_EQ(clock.polls, 1);
        EXPECT_EQ(clock.elapsed(), 100ms);
        EXPECT_TRUE(platform.opened.empty());
        EXPECT_EQ(platform.hides + platform.unhides + platform.activations, 0);
    }
}

}  // namespace
}  // namespace tarnwick
