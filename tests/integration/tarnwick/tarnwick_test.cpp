// The real tarnwick program against real X11 windows under a private Xvfb with openbox.
// The application is a bundle <tmp>/Claude.app whose executable is a copy of x11window.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::TempDir;
namespace fs = std::filesystem;

// Fixture for the tarnwick tests. One X server is shared by the whole suite, and each test gets
// its own temporary bundle whose executable is a fresh copy of the x11window program.
class TarnwickX11 : public ::testing::Test {
protected:
    // The server is created once here and deleted in TearDownTestSuite. Every helper below reads
    // the same static pointer, so none of them may be used outside the suite's lifetime.
    static void SetUpTestSuite() { xserver = new testsupport::XServer(true); }
    static void TearDownTestSuite() {
        delete xserver;
        xserver = nullptr;
    }

    void SetUp() override {
        // The temporary path is made canonical because /proc/<pid>/exe holds a resolved path. The
        // tests compare that link with `executable`, and a path that still held a symlink would
        // not compare equal.
        bundle = fs::canonical(tmp.path()) / "Claude.app";
        executable = bundle / "Contents/MacOS/Claude";
        fs::create_directories(executable.parent_path());
        fs::copy_file(testsupport::binary_path("tests/fakes/x11window/x11window"), executable);
        // owner_all gives the owner read, write and execute, replacing whatever mode the copy got,
        // so tarnwick and start_app can launch the executable.
        fs::permissions(executable, fs::perms::owner_all);
    }

    // Every spawned tool and program gets DISPLAY pointed at the private server, so nothing
    // touches the display of the machine running the tests.
    Child::Options with_display() const {
        Child::Options o;
        o.env["DISPLAY"] = xserver->display();
        return o;
    }

    // The tarnwick binary is put in front of the given arguments. Without explicit options it runs
    // on the private display, and it is given 60 seconds to finish.
    testsupport::RunResult tarnwick(std::vector<std::string> args, std::optional<Child::Options> opts = std::nullopt) const {
        args.insert(args.begin(), testsupport::binary_path("tarnwick/tarnwick").string());
        return testsupport::run(std::move(args), opts ? *opts : with_display(), 60s);
    }

    // Starts the bundle's executable and waits until each of its windows is reported.
    std::unique_ptr<Child> start_app(std::vector<std::string> args, std::vector<std::string>& window_ids) const {
        args.insert(args.begin(), executable.string());
        auto child = std::make_unique<Child>(args, with_display());
        // One window is expected per "--window" flag, and at least one. For example, {"--window",
        // "800x600", "--window", "640x480"} gives 2, while {} and {"--iconic"} give 1.
        const size_t expected = std::max<size_t>(1, std::count(args.begin(), args.end(), "--window"));
        // The app prints one window id per line. Waiting for the exact count keeps the test from
        // reading a half-written list.
        EXPECT_TRUE(testsupport::wait_until([&] { return lines(child->out()).size() == expected; }, 30s));
        window_ids = lines(child->out());
        // Each window must be taken over by the window manager before a test acts on it. Otherwise
        // map state and activation would race with the manager.
        for (const auto& id : window_ids) EXPECT_TRUE(xserver->wait_managed(id, 20s)) << id;
        return child;
    }

    // Splits text on newlines. A final newline adds no empty entry, and empty text gives an empty
    // vector.
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

    // A line of xwininfo's report about the window, e.g. "Map State" -> "IsViewable".
    std::string window_info(const std::string& id, const std::string& key) const {
        auto r = testsupport::run({"xwininfo", "-id", id}, with_display());
        for (auto& l : lines(r.out)) {
            auto pos = l.find(key + ":");
            if (pos != std::string::npos) return l.substr(l.find_first_not_of(' ', pos + key.size() + 1));
        }
        return "";
    }

    bool wait_map_state(const std::string& id, const std::string& state) const {
        // Map state changes arrive asynchronously, so xwininfo is polled every 50 ms for up to 20
        // seconds.
        return testsupport::wait_until([&] { return window_info(id, "Map State") == state; }, 20s, 50ms);
    }

    std::string active_window() const {
        // xprop prints the root property as "...: window id # <id>". The text after "# " and up to
        // the next comma or newline is the id. That text is compared with the ids the app printed,
        // so both must use the same form.
        auto r = testsupport::run({"xprop", "-root", "_NET_ACTIVE_WINDOW"}, with_display());
        auto pos = r.out.find("# ");
        return pos == std::string::npos ? "" : r.out.substr(pos + 2, r.out.find_first_of("\n,", pos) - pos - 2);
    }

    static testsupport::XServer* xserver;
    TempDir tmp;
    fs::path bundle, executable;
};

testsupport::XServer* TarnwickX11::xserver = nullptr;

// Only the exact shape "<bundle> <verb>" with a lowercase verb is accepted. Extra arguments, wrong
// case, a trailing blank, an unknown verb or swapped order all end with 64 and print nothing.
TEST_F(TarnwickX11, WrongCommandLinesExitWith64AndPrintNothing) {
    const std::string app = bundle.string();
    const std::vector<std::vector<std::string>> wrong = {
        {}, {app}, {app, "show", "extra"}, {app, "Hide"}, {app, "SHOW"}, {app, "status "}, {app, "open"}, {"hide", app},
    };
    for (const auto& args : wrong) {
        auto r = tarnwick(args);
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_EQ(r.status, 64);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
    // The command line is checked before the display is needed.
    Child::Options no_display;
    // With DISPLAY taken out of the child's environment, a bad command line still gives 64, which
    // shows usage is checked first. A valid "status" then gets past that check and fails on the
    // display with status 1.
    no_display.env["DISPLAY"] = std::nullopt;
    auto r = tarnwick({app, "Show"}, no_display);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, "");
    r = tarnwick({app, "status"}, no_display);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Cannot open the X display");
}

// When the app is absent, "hide" waits about three seconds before giving up, which is checked as
// at least 2.9 s and under 6 s. "status" answers at once, with a different message.
TEST_F(TarnwickX11, ApplicationNotRunning) {
    auto start = std::chrono::steady_clock::now();
    auto r = tarnwick({bundle.string(), "hide"});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Claude application was not found");
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 6s);

    start = std::chrono::steady_clock::now();
    r = tarnwick({bundle.string(), "status"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Claude has no visible main window");
}

// A launch that fails reports "<path>: <system text>" straight away and exits 1, rather than
// waiting for a window.
TEST_F(TarnwickX11, ShowReportsTheSystemsTextWhenTheLaunchFails) {
    fs::remove(executable);
    auto start = std::chrono::steady_clock::now();
    auto r = tarnwick({bundle.string(), "show"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, executable.string() + ": No such file or directory");
}

// Both sides must reach the limit. One pixel short in width (399x300) or in height (400x299) makes
// the window not count.
TEST_F(TarnwickX11, OnlyAWindowOfAtLeast400x300Counts) {
    const std::vector<std::pair<std::string, bool>> sizes = {{"399x300", false}, {"400x299", false}, {"400x300", true}};
    for (const auto& [size, qualifies] : sizes) {
        SCOPED_TRACE(size);
        std::vector<std::string> ids;
        auto app = start_app({"--window", size}, ids);
        ASSERT_EQ(ids.size(), 1u);
        ASSERT_TRUE(wait_map_state(ids[0], "IsViewable"));
        auto r = tarnwick({bundle.string(), "status"});
        EXPECT_EQ(r.status, qualifies ? 0 : 1);
        EXPECT_EQ(r.err, qualifies ? "" : "Claude has no visible main window");
        if (qualifies) {
            auto j = nlohmann::json::parse(r.out);
            EXPECT_EQ(j["bounds"]["Width"], 400);
            EXPECT_EQ(j["bounds"]["Height"], 300);
        }
    }
}

TEST_F(TarnwickX11, StatusHideAndShowOnARealWindow) {
    std::vector<std::string> ids;
    auto app = start_app({}, ids);
    ASSERT_EQ(ids.size(), 1u);
    const std::string id = ids[0];
    ASSERT_TRUE(wait_map_state(id, "IsViewable"));

    auto r = tarnwick({bundle.string(), "status"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The JSON is printed without a trailing newline.
    EXPECT_NE(r.out.back(), '\n');
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["pid"], app->pid());
    EXPECT_EQ(j["windowVisible"], true);
    EXPECT_EQ(j["bounds"]["Width"], 800);
    EXPECT_EQ(j["bounds"]["Height"], 600);
    // The reported X and Y must equal the absolute position xwininfo gives, which is compared as
    // text.
    EXPECT_EQ(std::to_string(j["bounds"]["X"].get<int>()), window_info(id, "Absolute upper-left X"));
    EXPECT_EQ(std::to_string(j["bounds"]["Y"].get<int>()), window_info(id, "Absolute upper-left Y"));

    // Through a link to the bundle the same application is found.
    fs::create_directory_symlink(bundle, bundle.parent_path() / "Link.app");
    r = tarnwick({(bundle.parent_path() / "Link.app").string(), "status"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["pid"], app->pid());

    r = tarnwick({bundle.string(), "hide"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // This is checked right after tarnwick returns, with no waiting, so "hide" must not exit
    // before the window is unmapped.
    EXPECT_EQ(window_info(id, "Map State"), "IsUnMapped");

    r = tarnwick({bundle.string(), "status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Claude has no visible main window");

    r = tarnwick({bundle.string(), "show"});
    ASSERT_EQ(r.status, 0) << r.err;
    j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["pid"], app->pid());
    EXPECT_EQ(j["bounds"]["Width"], 800);
    EXPECT_EQ(j["bounds"]["Height"], 600);
    EXPECT_EQ(window_info(id, "Map State"), "IsViewable");
    // Activation by the window manager is asynchronous, so the active window is polled rather than
    // read once.
    EXPECT_TRUE(testsupport::wait_until([&] { return active_window() == id; }, 20s, 50ms)) << active_window();
    EXPECT_TRUE(app->running());  // showing it again did not start a second copy or end this one
}

TEST_F(TarnwickX11, ShowLaunchesTheApplicationOnceAndReportsItsWindow) {
    auto r = tarnwick({bundle.string(), "show"});
    ASSERT_EQ(r.status, 0) << r.err;
    const int pid = nlohmann::json::parse(r.out)["pid"].get<int>();
    ASSERT_GT(pid, 0);
    // Not our child: end it by its id when the test is over, whatever happens.
    auto end_it = std::shared_ptr<void>(nullptr, [pid](void*) {
        ::kill(pid, SIGTERM);
        // It was handed to init when tarnwick ended, so only a zombie may be left for a while.
        testsupport::wait_until([pid] {
            auto stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
            // In /proc/<pid>/stat the state letter follows the last ')' that closes the command
            // name. rfind is used because the name itself may contain ')'. The wait also ends when
            // no ')' is found in what was read.
            auto close = stat.rfind(')');
            return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
        }, 20s);
    });
    // This holds only because SetUp made `executable` canonical.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), executable);
    EXPECT_EQ(nlohmann::json::parse(r.out)["bounds"]["Width"], 800);

    // A second "show" finds the running copy instead of starting another.
    r = tarnwick({bundle.string(), "show"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["pid"], pid);
    int copies = 0;
    for (auto& e : fs::directory_iterator("/proc")) {
        std::error_code ec;
        // The error_code overload keeps unreadable or non-process entries of /proc from throwing.
        // They give an empty path and are not counted.
        if (fs::read_symlink(e.path() / "exe", ec) == executable) ++copies;
    }
    EXPECT_EQ(copies, 1);
}

TEST_F(TarnwickX11, ShowRestoresAMinimizedWindow) {
    std::vector<std::string> ids;
    // "--iconic" starts the window minimized. Waiting for WM_STATE to read Iconic makes sure
    // "status" sees it that way.
    auto app = start_app({"--iconic"}, ids);
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_TRUE(testsupport::wait_until([&] {
        return testsupport::run({"xprop", "-id", ids[0], "WM_STATE"}, with_display()).out.find("Iconic") != std::string::npos;
    }, 20s, 50ms));
    auto r = tarnwick({bundle.string(), "status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Claude has no visible main window");

    r = tarnwick({bundle.string(), "show"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["pid"], app->pid());
    EXPECT_EQ(window_info(ids[0], "Map State"), "IsViewable");
}

TEST_F(TarnwickX11, ReportsTheFrontmostWindow) {
    std::vector<std::string> ids;
    auto app = start_app({"--window", "800x600", "--window", "640x480"}, ids);
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_TRUE(wait_map_state(ids[0], "IsViewable"));
    ASSERT_TRUE(wait_map_state(ids[1], "IsViewable"));
    // Each window is raised in turn with xdotool, whose --sync waits for the activation, and
    // "status" must report the width of whichever one is in front.
    for (auto [front, width] : {std::pair{ids[1], 640}, std::pair{ids[0], 800}}) {
        ASSERT_EQ(testsupport::run({"xdotool", "windowactivate", "--sync", front}, with_display()).status, 0);
        auto r = tarnwick({bundle.string(), "status"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(nlohmann::json::parse(r.out)["bounds"]["Width"], width) << front;
    }
}

}  // namespace
