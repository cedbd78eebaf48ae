// Command line, application lookup, the qualifying window and the JSON answer.
#include <gtest/gtest.h>

#include "fake_platform.hpp"
#include "tarnwick/core/window_helper.hpp"
#include "test_support.hpp"

namespace tarnwick {
namespace {

using testing::FakeClock;
using testing::FakePlatform;

// Each of these is rejected by argument parsing alone: verbs match exactly and case-sensitively
// ("Hide", "SHOW", "show " all fail), there must be exactly two arguments, and the path must come
// first. The factory flag and the zero poll count show that the helper returns 64 before it
// creates a platform or waits once.
TEST(TarnwickCommandLine, WrongCommandLinesExitWith64BeforeTouchingThePlatform) {
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {"/Applications/Claude.app"},
        {"/Applications/Claude.app", "show", "extra"},
        {"/Applications/Claude.app", "Hide"},
        {"/Applications/Claude.app", "SHOW"},
        {"/Applications/Claude.app", "Status"},
        {"/Applications/Claude.app", "open"},
        {"/Applications/Claude.app", ""},
        {"/Applications/Claude.app", "show "},
        {"show", "/Applications/Claude.app"},
    };
    for (const auto& args : wrong) {
        bool created = false;
        FakeClock clock;
        // The factory gets a string to fill with an error message. Here it only records that it
        // was called, which must never happen for a bad command line.
        auto o = run_helper(args, [&](std::string&) {
            created = true;
            return std::make_unique<FakePlatform>();
        }, clock);
        // Puts the argument list into any failure message, so the failing row of the table can be
        // told apart.
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_EQ(o.status, exit_usage);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "");
        EXPECT_FALSE(created);
        EXPECT_EQ(clock.polls, 0);
    }
}

// The path is stored as typed, with "rel/../" and the trailing slash kept. Resolving it is left to
// the application lookup.
TEST(TarnwickCommandLine, ParsesTheThreeVerbsAndKeepsThePathAsGiven) {
    const std::vector<std::pair<std::string, Verb>> verbs = {{"hide", Verb::hide}, {"show", Verb::show}, {"status", Verb::status}};
    for (auto& [word, verb] : verbs) {
        auto c = parse_command_line({"rel/../Claude.app/", word});
        ASSERT_TRUE(c) << word;
        EXPECT_EQ(c->verb, verb);
        EXPECT_EQ(c->app_path, "rel/../Claude.app/");
    }
}

// A factory that returns null with a message ends the run with status 1. The message goes to err
// exactly as given, with no newline added, and nothing goes to out.
TEST(TarnwickCommandLine, PlatformFailureIsOneMessageWithStatus1) {
    FakeClock clock;
    auto o = run_helper({"/x/Claude.app", "status"}, [](std::string& e) -> std::unique_ptr<Platform> {
        e = "Cannot open the X display";
        return nullptr;
    }, clock);
    EXPECT_EQ(o.status, exit_failure);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Cannot open the X display");
}

// A folder with a real bundle, links to it and a second bundle.
class TarnwickFind : public ::testing::Test {
protected:
    // The temporary folder is made canonical so expected paths compare equal to resolved ones.
    // Other.app has an executable with the same name, Link.app is a folder link to Claude.app, and
    // Alias.app is a real bundle whose executable is a link to Claude's.
    void SetUp() override {
        root = fs::canonical(tmp.path());
        testsupport::write_file(root / "Claude.app/Contents/MacOS/Claude", "exe");
        testsupport::write_file(root / "Other.app/Contents/MacOS/Claude", "exe");
        fs::create_directory_symlink(root / "Claude.app", root / "Link.app");
        fs::create_directories(root / "Alias.app/Contents/MacOS");
        fs::create_symlink(root / "Claude.app/Contents/MacOS/Claude", root / "Alias.app/Contents/MacOS/Claude");
    }
    testsupport::TempDir tmp;
    fs::path root;
};

// A running app matches when its bundle path or its executable path resolves to the given bundle
// or that bundle's executable. For example, Alias.app is the wrong bundle, but its executable
// resolves into Claude.app, so it matches. Pid 5 in Other.app has an executable of the same name
// yet never matches, and an argument that does not exist on disk matches nothing.
TEST_F(TarnwickFind, MatchesBundleOrExecutableThroughResolvedPaths) {
    struct Case {
        std::string name;
        std::string arg;  // below root
        std::optional<std::string> bundle, executable;
        bool found;
    };
    const std::vector<Case> cases = {
        {"executable", "Claude.app", std::nullopt, "Claude.app/Contents/MacOS/Claude", true},
        {"trailing slash and dots", "Other.app/../Claude.app/", std::nullopt, "Claude.app/Contents/MacOS/Claude", true},
        {"argument is a link to the bundle", "Link.app", std::nullopt, "Claude.app/Contents/MacOS/Claude", true},
        {"started through a linked bundle", "Claude.app", "Link.app", std::nullopt, true},
        {"started through a linked executable path", "Claude.app", std::nullopt, "Link.app/Contents/MacOS/Claude", true},
        {"bundle differs, executable resolves into it", "Claude.app", "Alias.app", "Alias.app/Contents/MacOS/Claude", true},
        {"another bundle", "Claude.app", "Other.app", "Other.app/Contents/MacOS/Claude", false},
        {"another executable of the bundle", "Claude.app", std::nullopt, "Claude.app/Contents/MacOS/Helper", false},
        {"no paths at all", "Claude.app", std::nullopt, std::nullopt, false},
        {"bundle not installed", "Missing.app", std::nullopt, "Claude.app/Contents/MacOS/Claude", false},
    };
    for (const auto& c : cases) {
        FakePlatform p;
        // Fields are pid, bundle path, then executable path. Each case fills in only the paths it
        // names.
        RunningApp app{77, std::nullopt, std::nullopt};
        if (c.bundle) app.bundle_path = root / *c.bundle;
        if (c.executable) app.executable_path = root / *c.executable;
        p.apps = {RunningApp{5, root / "Other.app", root / "Other.app/Contents/MacOS/Claude"}, app};
        // Only pid 77 can be the right answer, because the Other.app entry listed before it must
        // be passed over.
        auto found = find_application(p, (root / c.arg).string());
        EXPECT_EQ(found.has_value(), c.found) << c.name;
        if (found) {
            EXPECT_EQ(found->pid, 77) << c.name;
        }
    }
}

// Pid 30 matches only through its executable and pid 10 through its bundle. The first entry in the
// platform's list wins, not the lower pid and not the bundle match.
TEST_F(TarnwickFind, TakesTheFirstMatchInTheSystemsOrder) {
    FakePlatform p;
    p.apps = {RunningApp{30, std::nullopt, root / "Claude.app/Contents/MacOS/Claude"},
              RunningApp{10, root / "Claude.app", std::nullopt}};
    auto found = find_application(p, (root / "Claude.app").string());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->pid, 30);
}

// A window qualifies when its pid is the app's, its layer is exactly 0, and it is at least 400
// wide and 300 high, inclusive. In the last row, the pid 8 window, the layer 1 window and the
// 300x200 window are skipped. 640x480 is returned ahead of the larger 1024x768, so the first
// qualifying window wins.
TEST(TarnwickVisibleWindow, FrontmostLayerZeroWindowOfAtLeast400x300) {
    auto w = [](std::int32_t pid, int layer, double width, double height) {
        // Bounds are x, y, width, height. Only width and height decide whether a window qualifies.
        return WindowRecord{pid, layer, Bounds{1, 2, width, height}};
    };
    struct Case {
        std::string name;
        std::vector<WindowRecord> windows;
        std::optional<double> width;  // of the window expected, none when nothing qualifies
    };
    const std::vector<Case> cases = {
        {"exactly 400 x 300", {w(7, 0, 400, 300)}, 400},
        {"399.5 wide", {w(7, 0, 399.5, 300)}, std::nullopt},
        {"299.5 high", {w(7, 0, 800, 299.5)}, std::nullopt},
        {"floating layer", {w(7, 1, 800, 600)}, std::nullopt},
        {"negative layer", {w(7, -1, 800, 600)}, std::nullopt},
        {"another process", {w(8, 0, 800, 600)}, std::nullopt},
        {"no windows", {}, std::nullopt},
        {"frontmost qualifying one",
         {w(8, 0, 1200, 900), w(7, 1, 1000, 800), w(7, 0, 300, 200), w(7, 0, 640, 480), w(7, 0, 1024, 768)},
         640},
    };
    for (const auto& c : cases) {
        FakePlatform p;
        p.windows = c.windows;
        auto b = visible_window(p, RunningApp{7, std::nullopt, std::nullopt});
        ASSERT_EQ(b.has_value(), c.width.has_value()) << c.name;
        if (b) {
            EXPECT_EQ(b->width, *c.width) << c.name;
        }
    }
}

// Keys appear in a fixed order with no spaces. Whole values print without a fraction (-10, not
// -10.0), and others print with only the digits they need (10.5, 300.25).
TEST(TarnwickJson, CompactObjectWithWholeNumbersWithoutFraction) {
    EXPECT_EQ(window_status_json(4242, Bounds{-10, 20, 800, 600}),
              R"({"pid":4242,"windowVisible":true,"bounds":{"X":-10,"Y":20,"Width":800,"Height":600}})");
    EXPECT_EQ(window_status_json(1, Bounds{10.5, 0, 399.5, 300.25}),
              R"({"pid":1,"windowVisible":true,"bounds":{"X":10.5,"Y":0,"Width":399.5,"Height":300.25}})");
}

}  // namespace
}  // namespace tarnwick
