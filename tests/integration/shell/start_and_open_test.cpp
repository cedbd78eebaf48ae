// The real program under Xvfb in test mode, for what it leaves to others and what it leaves
// behind: a site opened in the desktop's browser lives on without the program, a start cleans up
// what a killed run left, and a start that cannot go on says so in a dialog and ends in order.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "program_window.hpp"
#include "test_support.hpp"
#include "x11_probe.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Named, not anonymous: the shell tests are built as one unit with the other shell tests.
namespace start_and_open {

constexpr const char* kTitle = "Morvel Pro";
constexpr auto kStart = 45s;
constexpr auto kExit = 20s;
constexpr auto kWindow = 15s;

std::string shot_path(const std::string& name) {
    const char* dir = std::getenv("MORVEL_SHOTS_DIR");
    return std::string(dir ? dir : "/tmp") + "/" + name + ".ppm";
}

// Fields of /proc/<pid>/stat after the command name: state, parent, process group, session.
struct ProcessInfo {
    char state = '?';
    int parent = 0;
    int group = 0;
    int session = 0;
};
std::optional<ProcessInfo> process_info(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const auto end = line.rfind(')');
    if (end == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(end + 2));
    ProcessInfo info;
    rest >> info.state >> info.parent >> info.group >> info.session;
    return info;
}
bool alive(int pid) {
    auto info = process_info(pid);
    return info && info->state != 'Z' && info->state != 'X';
}

class StartAndOpen : public ::testing::Test {
protected:
    testsupport::XServer x{true};
    testsupport::TempDir data;
    x11probe::Probe probe{x.display()};

    void SetUp() override {
        ASSERT_TRUE(probe.ok());
        ASSERT_TRUE(testsupport::wait_until([&] { return probe.window_manager_running(); }, kWindow));
    }

    testsupport::Child::Options options() {
        testsupport::Child::Options o;
        o.env["DISPLAY"] = x.display();
        o.env["MORVEL_TEST_APPDATA"] = data.path().string();
        o.env["MORVEL_TEST_SINGLE_INSTANCE_SOCKET"] = (data / "si.sock").string();
        o.env["MORVEL_TEST_NO_SELFTEST_RUN"] = "1";
        return o;
    }
    bool shown() { return probe.find(kTitle) && probe.viewable(probe.find(kTitle)); }
    int xdotool(std::vector<std::string> args) {
        testsupport::Child::Options o;
        o.env["DISPLAY"] = x.display();
        args.insert(args.begin(), "xdotool");
        return testsupport::run(args, o, kWindow).status;
    }
};

// "官网" hands the address to the desktop's browser and is done: the browser, which here stays
// in the foreground as a browser started without a desktop session does, is neither the
// program's child nor in its process group or session, so no time limit or stop of the program
// reaches it, and it lives on after the program has ended.
TEST_F(StartAndOpen, TheSiteOpensInABrowserThatOutlivesTheProgram) {
    if (!testsupport::ProgramWindow::xdotool_available()) GTEST_SKIP() << "xdotool missing";
    testsupport::TempDir desktop;
    const fs::path record = desktop / "browser.record";
    const fs::path browser = desktop / "standin-browser";
    testsupport::write_file(browser, "#!/bin/sh\n"
                                     "echo \"$$ $1\" >> '" + record.string() + "'\n"
                                     "exec sleep 600\n");
    fs::permissions(browser, fs::perms::owner_all);
    testsupport::write_file(desktop / "data/applications/standin-browser.desktop",
                            "[Desktop Entry]\nType=Application\nName=Stand-in Browser\nExec=" + browser.string() +
                                " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    testsupport::write_file(desktop / "config/mimeapps.list", "[Default Applications]\n"
                                                              "x-scheme-handler/http=standin-browser.desktop\n"
                                                              "x-scheme-handler/https=standin-browser.desktop\n");
    testsupport::write_file(data / "codex/settings.json",
                            R"({"baseUrl": "https://site.example/", "username": "", "debugPort": 9230})");

    auto o = options();
    o.env["XDG_DATA_HOME"] = (desktop / "data").string();
    o.env["XDG_CONFIG_HOME"] = (desktop / "config").string();
    auto program = std::make_unique<testsupport::Child>(
        std::vector<std::string>{testsupport::binary_path("src/morvelpro").string()}, o);
    ASSERT_TRUE(testsupport::wait_until([&] { return shown(); }, kStart)) << program->err();
    const auto window = probe.find(kTitle);
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            auto box = probe.geometry(window);
            auto image = box ? probe.capture(*box) : std::nullopt;
            return image && x11probe::Probe::shows_module_page(*image);
        },
        kStart))
        << program->err();

    // The footer's "官网" button, second from the left; clicked again until the page, which may
    // not take input yet, has handed the address on.
    std::set<int> browsers;
    auto read_browsers = [&] {
        std::ifstream in(record);
        int pid = 0;
        std::string url;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            if (words >> pid >> url) {
                browsers.insert(pid);
                EXPECT_EQ(url, "https://site.example/");
            }
        }
        return !browsers.empty();
    };
    const auto box = probe.geometry(window);
    ASSERT_TRUE(box.has_value());
    const auto end = std::chrono::steady_clock::now() + kStart;
    while (!read_browsers() && std::chrono::steady_clock::now() < end) {
        ASSERT_EQ(xdotool({"mousemove", std::to_string(box->x + 141), std::to_string(box->y + 592), "click", "1"}), 0);
        testsupport::wait_until(read_browsers, 5s, 50ms);
    }
    struct Reaper {
        std::set<int>* pids;
        ~Reaper() {
            for (int pid : *pids) ::kill(pid, SIGKILL);
        }
    } reaper{&browsers};
    ASSERT_FALSE(browsers.empty()) << "no browser was started\n" << program->err();

    auto me = process_info(program->pid());
    ASSERT_TRUE(me.has_value());
    for (int pid : browsers) {
        auto info = process_info(pid);
        ASSERT_TRUE(info.has_value());
        EXPECT_NE(info->parent, program->pid()) << "the browser is the program's child";
        EXPECT_NE(info->group, me->group) << "the browser is in the program's process group";
        EXPECT_NE(info->session, me->session) << "the browser is in the program's session";
    }

    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    auto ended = program->wait(kExit);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, 0);
    for (int pid : browsers) EXPECT_TRUE(alive(pid)) << "the browser ended with the program";
}

// Temporary and set-aside copies that a killed run left (whole copies of the route vault and of
// Codex's login, a session file mid-write, a download) are gone once the program has started;
// files of the user's with names like them stay.
TEST_F(StartAndOpen, AStartRemovesWhatAKilledRunLeftAndNothingOfTheUsers) {
    const std::string uuid = "5d1e0c6a-7b3f-4a28-8c91-3e2f4d5a6b7c";
    const fs::path codex_home = data / "codex/home/.codex";
    const std::vector<fs::path> stale = {
        data / "codex/keychain" / (".token-vault-v2.brisant-" + uuid + ".tmp"),
        codex_home / (".auth.json.brisant-" + uuid + ".tmp"),
        codex_home / (".config.toml.brisant-" + uuid + ".tmp"),
        codex_home / "sessions/2026/01/02" / (".rollout-1.jsonl.brisant-" + uuid + ".tmp"),
        data / "zcode/home/.zcode/v2" / (".tamblin-" + uuid + ".tmp"),
        data / "Downloads" / (".Brisant-" + uuid + ".part"),
    };
    const std::vector<fs::path> users = {
        codex_home / ".auth.json.brisant-old.tmp",
        codex_home / ("auth.json.brisant-" + uuid + ".tmp"),
        codex_home / (".auth.json.brisant-" + uuid + ".tmp.mine"),
        codex_home / "sessions/2026/01/02/rollout-1.jsonl",
        data / "Downloads" / ("Brisant-" + uuid + ".part"),
    };
    for (const auto& p : stale) testsupport::write_file(p, "sk-" + std::string(40, 'k'));
    for (const auto& p : users) testsupport::write_file(p, "mine");
    // What was written before the start is older than the program by more than the margin its
    // sweep allows for coarse file times.
    struct stat st {};
    ASSERT_EQ(::stat(stale.back().c_str(), &st), 0);
    const auto written = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
    ASSERT_TRUE(testsupport::wait_until([&] { return std::chrono::system_clock::now() > written + 400ms; }, 5s));

    auto program = std::make_unique<testsupport::Child>(
        std::vector<std::string>{testsupport::binary_path("src/morvelpro").string()}, options());
    ASSERT_TRUE(testsupport::wait_until([&] { return shown(); }, kStart)) << program->err();
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return std::none_of(stale.begin(), stale.end(), [](const fs::path& p) { return fs::exists(p); }); },
        kWindow));
    for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : users) EXPECT_EQ(testsupport::read_file(p), "mine") << p;
    EXPECT_TRUE(program->running());
}

// A data folder the program may not write: no abort and no silent end. The reason is in a
// dialog on the screen (looked at in a screenshot), the run log has the fatal entry, and once the
// dialog is closed the program ends with status 1.
TEST_F(StartAndOpen, ADataFolderThatCannotBeWrittenIsShownAndEndsWithStatusOne) {
    testsupport::TempDir own;  // the user's home (the run log) and the instance socket
    fs::create_directories(own / "home");
    ASSERT_EQ(::chmod(data.path().c_str(), 0555), 0);
    auto o = options();
    o.env["HOME"] = (own / "home").string();
    o.env["MORVEL_TEST_SINGLE_INSTANCE_SOCKET"] = (own / "si.sock").string();
    o.env["XDG_RUNTIME_DIR"] = std::nullopt;
    o.env["NO_AT_BRIDGE"] = "1";
    std::vector<std::string> argv{testsupport::binary_path("src/morvelpro").string()};
    if (::geteuid() == 0) {
        // The superuser writes through permission bits: the program runs as a user who cannot.
        testsupport::give_to_nobody(own.path());
        argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    probe.set_root_colour(0x2e8b57);
    testsupport::Child program(argv, o);
    ASSERT_TRUE(testsupport::wait_until([&] { return shown(); }, kStart)) << program.err();
    const auto dialog = probe.find(kTitle);
    std::optional<x11probe::Probe::Image> image;
    // The dialog has drawn once its dark text stands on its light face.
    const bool drawn = testsupport::wait_until(
        [&] {
            auto box = probe.geometry(dialog);
            image = box ? probe.capture(*box) : std::nullopt;
            if (!image) return false;
            std::size_t dark = 0, light = 0;
            for (std::uint32_t p : image->pixels) {
                const unsigned luma = (((p >> 16) & 255) * 3 + ((p >> 8) & 255) * 6 + (p & 255)) / 10;
                dark += luma < 90;
                light += luma > 200;
            }
            return dark > 300 && light > image->pixels.size() / 2;
        },
        kWindow);
    probe.save_screen(shot_path("startup-failure-dialog"));
    EXPECT_TRUE(drawn) << "see " << shot_path("startup-failure-dialog");
    ASSERT_TRUE(image.has_value());
    EXPECT_GT(image->width, 200);
    EXPECT_LT(image->width, 900);
    // It waits for the user.
    EXPECT_TRUE(program.running());

    probe.request_close(dialog);
    auto ended = program.wait(kExit);
    ASSERT_TRUE(ended.has_value()) << "the dialog did not end the program";
    EXPECT_EQ(*ended, 1) << program.err();
    EXPECT_NE(program.err().find("无法启动 Morvel Pro：无法创建文件夹 codex：没有访问权限"), std::string::npos)
        << program.err();
    const std::string log =
        testsupport::read_file(own / "home/Library/Application Support/top.quenvar.morvelpro/运行记录.log");
    EXPECT_NE(log.find(" fatal "), std::string::npos) << log;
    EXPECT_NE(log.find("setup.cpp:"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(data / "codex"));
}

}  // namespace start_and_open
