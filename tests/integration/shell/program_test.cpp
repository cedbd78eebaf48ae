// The real program under Xvfb in test mode: one window, its pages, one instance per user.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "account/state.hpp"
#include "app/assets.hpp"
#include "platform/single_instance.hpp"
#include "program_window.hpp"
#include "test_support.hpp"
#include "x11_probe.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTitle = "Morvel Pro";
// The desktop's colour where the screen is looked at: nothing the program draws is this green.
constexpr std::uint32_t kDesktop = 0x2e8b57;

// Where a failing test leaves its screenshot.
std::string shot_path(const std::string& name) {
    const char* dir = std::getenv("MORVEL_SHOTS_DIR");
    return std::string(dir ? dir : "/tmp") + "/" + name + ".ppm";
}

// Deadlines for a machine busy with other tests (they all run at once in CI): a start of the
// program with its web view, a process ending, a window request carried out.
constexpr auto kStart = 45s;
constexpr auto kExit = 20s;
constexpr auto kWindow = 15s;
// How long after its first map the window stays out of sight at most while its page is not yet
// on screen (platform/material.hpp).
constexpr auto kVeilLimit = 10s;

class Program : public ::testing::Test {
protected:
    // With a window manager, which minimises and maps windows; tall enough for the window at scale 2.
    testsupport::XServer x{true, "1280x1400x24"};
    testsupport::TempDir data;
    fs::path socket = data / "si.sock";
    x11probe::Probe probe{x.display()};

    void SetUp() override {
        // The window manager starts beside the display; until it runs, requests such as iconify
        // are dropped.
        ASSERT_TRUE(probe.ok());
        ASSERT_TRUE(testsupport::wait_until([&] { return probe.window_manager_running(); }, kWindow));
    }

    bool shown() { return probe.find(kTitle) && probe.viewable(probe.find(kTitle)); }

    // Minimises the window and returns once it stays minimised. The program repeats its reveal
    // for about two seconds after showing the window (for window managers that drop the first
    // request), which re-shows a window minimised meanwhile, maybe before a look at the display
    // saw it go; minimise it again until it stays so.
    bool minimise_for_good(std::uint64_t window) {
        auto end = std::chrono::steady_clock::now() + kStart;
        while (std::chrono::steady_clock::now() < end) {
            if (probe.viewable(window)) probe.iconify(window);
            if (!testsupport::wait_until([&] { return !probe.viewable(window); }, 2s)) continue;
            if (!testsupport::wait_until([&] { return probe.viewable(window); }, 3s)) return true;
        }
        return false;
    }

    // A new socket bound at the instance path (-1 when it cannot be bound).
    int bind_socket() {
        fs::remove(socket);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // A socket file left by a crashed run: bound once, nobody listening.
    void stale_socket() {
        int fd = bind_socket();
        ASSERT_GE(fd, 0);
        close(fd);
        ASSERT_TRUE(fs::exists(socket));
    }

    std::unique_ptr<testsupport::Child> launch(std::vector<std::string> args = {}, fs::path cwd = {}) {
        testsupport::Child::Options o;
        o.env["DISPLAY"] = x.display();
        o.env["MORVEL_TEST_APPDATA"] = data.path().string();
        o.env["MORVEL_TEST_SINGLE_INSTANCE_SOCKET"] = socket.string();
        // The tests drive the window themselves: the built-in self-test must not take it over.
        o.env["MORVEL_TEST_NO_SELFTEST_RUN"] = "1";
        for (const auto& [name, value] : extra_env) o.env[name] = value;
        if (!cwd.empty()) o.cwd = cwd;
        args.insert(args.begin(), testsupport::binary_path("src/morvelpro").string());
        return std::make_unique<testsupport::Child>(args, o);
    }
    std::map<std::string, std::string> extra_env;  // for every launch

    // A real system tray (trayer) at the bottom of the screen, once it owns the tray selection.
    std::unique_ptr<testsupport::Child> start_tray() {
        testsupport::Child::Options o;
        o.env["DISPLAY"] = x.display();
        auto tray = std::make_unique<testsupport::Child>(
            std::vector<std::string>{"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                                     "--height", "32", "--SetDockType", "true"},
            o);
        EXPECT_TRUE(testsupport::wait_until([&] { return probe.tray_running(); }, kWindow)) << tray->err();
        return tray;
    }
    int xdotool(std::vector<std::string> args) {
        testsupport::Child::Options o;
        o.env["DISPLAY"] = x.display();
        args.insert(args.begin(), "xdotool");
        return testsupport::run(args, o, kWindow).status;
    }
    // Clicks the icon docked in the tray with `button`, `count` times in quick succession.
    void click_icon(int button, int count = 1) {
        auto box = probe.geometry(probe.docked_icon());
        ASSERT_TRUE(box.has_value());
        ASSERT_EQ(xdotool({"mousemove", std::to_string(box->x + box->width / 2),
                           std::to_string(box->y + box->height / 2), "click", "--repeat", std::to_string(count),
                           "--delay", "60", std::to_string(button)}),
                  0);
    }
    // Opens the icon's menu and chooses its `item`th entry ("open" 1, "quit" 2) by keyboard.
    void choose_from_menu(int button, int item) {
        click_icon(button);
        ASSERT_TRUE(testsupport::wait_until([&] { return probe.menu_shown(); }, kWindow));
        std::vector<std::string> keys = {"key"};
        for (int i = 0; i < item; ++i) keys.push_back("Down");
        keys.push_back("Return");
        ASSERT_EQ(xdotool(keys), 0);
    }
};

TEST(SingleInstancePath, IsNamedAfterTheIdentifier) {
    EXPECT_EQ(platform::single_instance_socket_path("top.quenvar.morvelpro"), "/tmp/top_quenvar_morvelpro_si.sock");
    EXPECT_EQ(platform::single_instance_socket_path("a-b.c"), "/tmp/a_b_c_si.sock");
}

TEST_F(Program, ShowsItsWindowWithThePagesAndOwnsAnOwnerOnlySocket) {
    probe.set_root_colour(kDesktop);
    auto first = launch();
    // The window exists before it is first mapped: a look that finds no window bounds the map
    // from below.
    auto no_window_yet = std::chrono::steady_clock::now();
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            const auto look = std::chrono::steady_clock::now();
            if (!probe.find(kTitle)) no_window_yet = look;
            return shown();
        },
        kStart))
        << first->err();
    // From its map on, the window's place on the screen shows the desktop until the Codex page
    // itself is drawn there (it has loaded, reported ready through the page API and been shown by
    // the shell page): no black, empty or material-only picture comes first. The program shows
    // the window anyway once kVeilLimit has passed since its first map, so on a machine too busy
    // to draw the page by then, pictures of the window may come first: only pictures taken
    // before that can have happened are judged. GLib's whole-second timers may fire up to a
    // quarter of a second early. (Builds without the module pages show nothing.)
    if (app::assets::find("/codex/index.html")) {
        const auto veil_may_lift = no_window_yet + kVeilLimit - 1s;
        int before_page = 0;
        const bool page = testsupport::wait_until(
            [&] {
                auto box = probe.geometry(probe.find(kTitle));
                auto image = box ? probe.capture(*box) : std::nullopt;
                const auto taken_by = std::chrono::steady_clock::now();
                if (!image) return false;
                if (x11probe::Probe::shows_module_page(*image)) return true;
                if (taken_by < veil_may_lift)
                    before_page += std::any_of(image->pixels.begin(), image->pixels.end(),
                                               [](std::uint32_t p) { return p != kDesktop; });
                return false;
            },
            kStart, 5ms);
        EXPECT_TRUE(page) << first->err();
        EXPECT_EQ(before_page, 0) << "pictures of the window before its page";
        if (!page || before_page) probe.save_screen(shot_path("program-start"));
    }

    struct stat st {};
    ASSERT_EQ(lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, getuid());

    // A termination request ends the program in order: its socket goes with it.
    ASSERT_EQ(kill(first->pid(), SIGTERM), 0);
    auto ended = first->wait(kExit);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, 0);
    EXPECT_FALSE(fs::exists(socket));
}

TEST_F(Program, ASecondLaunchHandsOverAndTheFirstComesToTheFront) {
    auto first = launch();
    ASSERT_TRUE(testsupport::wait_until([&] { return shown(); }, kStart)) << first->err();
    auto window = probe.find(kTitle);
    ASSERT_TRUE(minimise_for_good(window));

    testsupport::TempDir elsewhere;
    auto second = launch({"--some-arg", "file.txt"}, elsewhere.path());
    auto status = second->wait(kExit);
    ASSERT_TRUE(status.has_value()) << "the second launch did not end";
    EXPECT_EQ(*status, 0) << second->err();
    EXPECT_TRUE(testsupport::wait_until([&] { return probe.viewable(window); }, kWindow));
    EXPECT_EQ(probe.count(kTitle), 1);
    EXPECT_TRUE(first->running());
}

TEST_F(Program, AStaleSocketIsReplacedAndWithoutATrayClosingTheWindowMinimisesIt) {
    stale_socket();

    auto first = launch();
    ASSERT_TRUE(testsupport::wait_until([&] { return shown(); }, kStart)) << first->err();
    auto second = launch();
    auto status = second->wait(kExit);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(probe.count(kTitle), 1);

    // No tray runs here, so nothing could bring a hidden window back: closing it minimises it,
    // and the program says once that it runs without its icon.
    auto window = probe.find(kTitle);
    probe.request_close(window);
    EXPECT_TRUE(testsupport::wait_until([&] { return probe.iconic(window) && !probe.viewable(window); }, kWindow));
    EXPECT_TRUE(first->running());
    EXPECT_NE(first->err().find("no system tray"), std::string::npos) << first->err();
}

// A real system tray (trayer) beside the window manager; the program docks its icon into it and
// the tests click that icon as a user would.
class TrayProgram : public Program {
protected:
    void SetUp() override {
        Program::SetUp();
        if (!testsupport::ProgramWindow::xdotool_available()) GTEST_SKIP() << "xdotool missing";
        tray = start_tray();
        ASSERT_FALSE(HasFailure());
        program = launch();
        ASSERT_TRUE(testsupport::wait_until([&] { return shown(); }, kStart)) << program->err();
        window = probe.find(kTitle);
        ASSERT_TRUE(testsupport::wait_until([&] { return probe.docked_icon() != 0; }, kStart)) << program->err();
    }

    // Closes the window and waits until it is hidden (not minimised) while the program runs on.
    void close_to_tray() {
        probe.request_close(window);
        ASSERT_TRUE(testsupport::wait_until([&] { return !probe.viewable(window) && !probe.iconic(window); }, kWindow));
        ASSERT_TRUE(program->running());
    }

    std::unique_ptr<testsupport::Child> tray;
    std::unique_ptr<testsupport::Child> program;
    std::uint64_t window = 0;
};

TEST_F(TrayProgram, ClosingHidesTheWindowAndTheTrayOrASecondLaunchBringsItBack) {
    close_to_tray();
    click_icon(1, 2);  // a double click
    EXPECT_TRUE(testsupport::wait_until([&] { return probe.viewable(window); }, kWindow));

    close_to_tray();
    choose_from_menu(3, 1);  // "打开 Morvel Pro"
    EXPECT_TRUE(testsupport::wait_until([&] { return probe.viewable(window); }, kWindow));

    close_to_tray();
    auto second = launch();
    EXPECT_EQ(second->wait(kExit), std::optional<int>(0)) << second->err();
    EXPECT_TRUE(testsupport::wait_until([&] { return probe.viewable(window); }, kWindow));
    EXPECT_EQ(probe.count(kTitle), 1);
    EXPECT_EQ(program->err().find("no system tray"), std::string::npos) << program->err();
}

// Every button alike: a double click reveals the closed window, a single click opens the menu
// and leaves the window closed.
TEST_F(TrayProgram, ADoubleClickWithAnyButtonRevealsAndASingleClickOpensTheMenu) {
    for (int button : {1, 2, 3}) {
        for (int clicks : {1, 2}) {
            SCOPED_TRACE("button " + std::to_string(button) + ", " + (clicks == 2 ? "double" : "single") + " click");
            if (probe.viewable(window)) close_to_tray();
            click_icon(button, clicks);
            if (clicks == 2) {
                EXPECT_TRUE(testsupport::wait_until([&] { return probe.viewable(window); }, kWindow));
                EXPECT_FALSE(probe.menu_shown());
                continue;
            }
            EXPECT_TRUE(testsupport::wait_until([&] { return probe.menu_shown(); }, kWindow));
            EXPECT_FALSE(probe.viewable(window));
            ASSERT_EQ(xdotool({"key", "Escape"}), 0);
            ASSERT_TRUE(testsupport::wait_until([&] { return !probe.menu_shown(); }, kWindow));
        }
    }
}

// The tray ends while the window is closed to it: nothing could show the window again, so the
// program minimises it (where a user finds it in the task list) and says once why.
TEST_F(TrayProgram, WhenTheTrayGoesAwayAHiddenWindowIsMinimisedAndTheProgramSaysSoOnce) {
    close_to_tray();
    tray->terminate();
    EXPECT_TRUE(testsupport::wait_until([&] { return probe.iconic(window); }, kWindow)) << program->err();
    EXPECT_FALSE(probe.viewable(window));
    ASSERT_TRUE(program->running());
    const auto told = [&] {
        const std::string err = program->err();
        std::size_t n = 0;
        for (auto at = err.find("runs without its tray icon"); at != std::string::npos;
             at = err.find("runs without its tray icon", at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(told(), 1u) << program->err();

    // From now on a close minimises, and the program has nothing more to say about it.
    auto second = launch();
    EXPECT_EQ(second->wait(kExit), std::optional<int>(0)) << second->err();
    ASSERT_TRUE(testsupport::wait_until([&] { return probe.viewable(window); }, kWindow));
    probe.request_close(window);
    EXPECT_TRUE(testsupport::wait_until([&] { return probe.iconic(window) && !probe.viewable(window); }, kWindow));
    EXPECT_EQ(told(), 1u) << program->err();
}

// A relay server that answers every request at once, except the listing of the account's tokens,
// which it holds unanswered until released: an import of routes stays busy for as long as the
// test wants.
class HoldingRelay {
public:
    HoldingRelay() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        ::pipe2(stop_, O_CLOEXEC);
        thread_ = std::thread([this] { serve(); });
    }
    ~HoldingRelay() {
        (void)::write(stop_[1], "x", 1);
        if (thread_.joinable()) thread_.join();
        release();
        for (int fd : {listen_fd_, stop_[0], stop_[1]})
            if (fd >= 0) ::close(fd);
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // How many token listings are being held.
    int held() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(held_.size());
    }
    // Ends the held listings without an answer, and answers later ones the same way at once.
    void release() {
        std::lock_guard lock(mutex_);
        releasing_ = true;
        for (int fd : held_) ::close(fd);
        held_.clear();
    }

private:
    void serve() {
        for (;;) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || fds[1].revents) return;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            std::lock_guard lock(mutex_);
            if (request.find(" /api/token/") != std::string::npos && !releasing_) {
                held_.push_back(fd);
                continue;
            }
            const std::string body = R"({"success":true,"message":"","data":{"id":1,"username":"alice",)"
                                     R"("display_name":"alice","quota":500000,"used_quota":0}})";
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            (void)::write(fd, answer.data(), answer.size());
            ::close(fd);
        }
    }

    int listen_fd_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<int> held_;
    bool releasing_ = false;
};

// Signed in against the holding relay, the Codex page's "导入 API" keeps the Codex module busy: a
// quit from the tray or from the system is refused and brings the window back; once the import
// has ended, a termination request ends the program with status 0.
TEST_F(Program, QuitRequestsAreRefusedWhileAModuleIsBusy) {
    if (!testsupport::ProgramWindow::xdotool_available()) GTEST_SKIP() << "xdotool missing";
    auto tray = start_tray();
    ASSERT_FALSE(HasFailure());
    HoldingRelay relay;
    account::AccountState session;
    session.logged_in = true;
    session.base_url = relay.base_url();
    session.username = session.display_name = "alice";
    session.user_id = "1";
    session.access_token = "token";
    session.access_expires_at = 4102444800;  // 2100
    testsupport::write_file(data / "account/session.json", account::account_state_json(session));

    auto program = launch();
    ASSERT_TRUE(testsupport::wait_until([&] { return shown(); }, kStart)) << program->err();
    auto window = probe.find(kTitle);
    ASSERT_TRUE(testsupport::wait_until([&] { return probe.docked_icon() != 0; }, kStart));
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            auto box = probe.geometry(window);
            auto image = box ? probe.capture(*box) : std::nullopt;
            return image && x11probe::Probe::shows_module_page(*image);
        },
        kStart));
    // The "导入 API" tile, until the import asks the relay for the tokens (the page may still be
    // finishing its start when the first click comes).
    auto box = *probe.geometry(window);
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            if (relay.held() > 0) return true;
            xdotool({"mousemove", std::to_string(box.x + 230), std::to_string(box.y + 308), "click", "1"});
            return testsupport::wait_until([&] { return relay.held() > 0; }, 3s);
        },
        kStart))
        << program->err();

    // The tray's "quit" with the window closed: refused, and the window comes back.
    probe.request_close(window);
    ASSERT_TRUE(testsupport::wait_until([&] { return !probe.viewable(window); }, kWindow));
    choose_from_menu(3, 2);  // "退出 Morvel Pro"
    EXPECT_TRUE(testsupport::wait_until([&] { return probe.viewable(window); }, kWindow));
    // The system's request takes the same gate: refused, and the closed window comes back.
    probe.request_close(window);
    ASSERT_TRUE(testsupport::wait_until([&] { return !probe.viewable(window); }, kWindow));
    ASSERT_EQ(kill(program->pid(), SIGTERM), 0);
    EXPECT_TRUE(testsupport::wait_until([&] { return probe.viewable(window); }, kWindow));
    EXPECT_TRUE(program->running());
    // The window's quit accelerator (Ctrl+Q) takes the same gate: with another window over it and
    // the keyboard still on it, it is refused and the window comes to the front.
    // The other window is plain white; the page, busy or not, is mostly not.
    auto white_share = [&] {
        auto image = probe.capture(box);
        if (!image || image->pixels.empty()) return 1.0;
        auto white = std::count(image->pixels.begin(), image->pixels.end(), 0xffffffu);
        return static_cast<double>(white) / static_cast<double>(image->pixels.size());
    };
    auto page_in_front = [&] { return white_share() < 0.5; };
    testsupport::Child::Options on_display;
    on_display.env["DISPLAY"] = x.display();
    testsupport::Child cover({testsupport::binary_path("tests/fakes/x11window/x11window").string(), "--window",
                              "1280x1400"},
                             on_display);
    ASSERT_TRUE(testsupport::wait_until([&] { return white_share() == 1.0; }, kWindow));
    ASSERT_EQ(xdotool({"windowfocus", "--sync", std::to_string(window)}), 0);
    ASSERT_EQ(xdotool({"key", "ctrl+q"}), 0);
    EXPECT_TRUE(testsupport::wait_until(page_in_front, kWindow));
    EXPECT_TRUE(program->running());

    relay.release();  // the import fails and frees the module
    std::optional<int> status;
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            kill(program->pid(), SIGTERM);
            status = program->wait(1s);
            return status.has_value();
        },
        kExit));
    EXPECT_EQ(status, std::optional<int>(0)) << program->err();
    EXPECT_FALSE(fs::exists(socket));
}

// Without a tray nothing else in the window quits: Ctrl+Q asks as the tray's "quit" does.
TEST_F(Program, CtrlQEndsTheProgramWithStatusZero) {
    if (!testsupport::ProgramWindow::xdotool_available()) GTEST_SKIP() << "xdotool missing";
    auto program = launch();
    ASSERT_TRUE(testsupport::wait_until([&] { return shown(); }, kStart)) << program->err();
    ASSERT_EQ(xdotool({"windowactivate", "--sync", std::to_string(probe.find(kTitle))}), 0);
    ASSERT_EQ(xdotool({"key", "ctrl+q"}), 0);
    auto ended = program->wait(kExit);
    ASSERT_TRUE(ended.has_value()) << "the program did not end";
    EXPECT_EQ(*ended, 0) << program->err();
    EXPECT_FALSE(fs::exists(socket));
}

TEST_F(TrayProgram, QuitFromTheTrayMenuEndsTheProgramWithStatusZero) {
    close_to_tray();
    choose_from_menu(1, 2);  // a single click opens the menu too; "退出 Morvel Pro"
    auto ended = program->wait(kExit);
    ASSERT_TRUE(ended.has_value()) << "the program did not end";
    EXPECT_EQ(*ended, 0) << program->err();
    EXPECT_FALSE(fs::exists(socket));
}

TEST_F(Program, LaunchesAtTheSameMomentOverAStaleSocketLeaveOneInstance) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        stale_socket();
        std::vector<std::unique_ptr<testsupport::Child>> launches;
        for (int i = 0; i < 4; ++i) launches.push_back(launch());
        ASSERT_TRUE(testsupport::wait_until([&] { return shown(); }, kStart));
        auto running = [&] {
            int n = 0;
            for (auto& l : launches) n += l->running();
            return n;
        };
        // The later launches take turns at the claim, each until the first has read its hand-over.
        EXPECT_TRUE(testsupport::wait_until([&] { return running() <= 1; }, kExit));
        testsupport::sleep_ms(300ms);
        EXPECT_EQ(running(), 1);
        for (auto& l : launches) {
            if (!l->running()) {
                EXPECT_EQ(l->wait(kExit), std::optional<int>(0)) << l->err();
            }
        }
        EXPECT_EQ(probe.count(kTitle), 1);
        launches.clear();  // ends the survivor; its socket stays behind for the next round
    }
}

// An instance that holds the socket but never takes the hand-over: the launch says so and fails
// instead of ending as if it had handed over, and opens no window of its own.
TEST_F(Program, ALaunchWhoseHandOverIsNotTakenSaysSoAndFails) {
    int holder = bind_socket();
    ASSERT_GE(holder, 0);
    ASSERT_EQ(listen(holder, 4), 0);

    const auto start = std::chrono::steady_clock::now();
    auto second = launch();
    auto status = second->wait(kExit);
    ASSERT_TRUE(status.has_value()) << "the launch did not end";
    EXPECT_NE(*status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, platform::kHandoverWait + 10s);
    EXPECT_NE(second->err().find("did not take the hand-over"), std::string::npos) << second->err();
    EXPECT_EQ(probe.count(kTitle), 0);
    EXPECT_TRUE(fs::exists(socket));
    close(holder);
}

// Settings files that are not regular files, or are damaged, neither hang nor stop the start:
// each module takes its defaults and the files stay as they were.
TEST_F(Program, PipesAndDamagedSettingsFilesDoNotStopTheStart) {
    for (const char* module : {"codex", "zcode"}) {
        fs::create_directories(data / module);
        ASSERT_EQ(::mkfifo((data / module / "settings.json").c_str(), 0600), 0);
    }
    testsupport::write_file(data / "claude/settings.json", "[\"damaged\"");
    auto first = launch();
    ASSERT_TRUE(testsupport::wait_until([&] { return shown(); }, kStart)) << first->err();
    EXPECT_TRUE(first->running());
    for (const char* module : {"codex", "zcode"}) EXPECT_TRUE(fs::is_fifo(data / module / "settings.json")) << module;
    EXPECT_EQ(testsupport::read_file(data / "claude/settings.json"), "[\"damaged\"");
}

TEST_F(Program, AFailedStartIsReportedAndLogged) {
    testsupport::Child::Options o;
    o.env["DISPLAY"] = std::nullopt;  // nothing to show a window on
    o.env["MORVEL_TEST_APPDATA"] = data.path().string();
    o.env["MORVEL_TEST_SINGLE_INSTANCE_SOCKET"] = socket.string();
    o.env["HOME"] = (data / "home").string();  // the run log stays in the user's data folder
    auto r = testsupport::run({testsupport::binary_path("src/morvelpro").string()}, o, kStart);
    EXPECT_EQ(r.status, 1) << "an ordinary end, not an abort";
    EXPECT_NE(r.err.find("无法启动 Morvel Pro"), std::string::npos) << r.err;
    std::string log =
        testsupport::read_file(data / "home/Library/Application Support/top.quenvar.morvelpro/运行记录.log");
    EXPECT_NE(log.find("fatal"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(socket));
}

TEST_F(Program, APathThatIsNoSocketOfThisUserIsLeftAlone) {
    testsupport::write_file(socket, "not a socket");
    auto first = launch();
    ASSERT_TRUE(testsupport::wait_until([&] { return shown(); }, kStart)) << first->err();
    EXPECT_EQ(testsupport::read_file(socket), "not a socket");
    EXPECT_NE(first->err().find("single-instance"), std::string::npos) << first->err();
}

// The window's outline as the desktop shows it, in points from the window's top left corner.
class Outline : public Program {
protected:
    void SetUp() override {
        Program::SetUp();
        if (scale != 1) extra_env["GDK_SCALE"] = std::to_string(scale);
        probe.set_root_colour(kDesktop);
        program = launch();
        ASSERT_TRUE(testsupport::wait_until([&] { return shown(); }, kStart)) << program->err();
        window = probe.find(kTitle);
    }
    void TearDown() override {
        if (HasFailure()) {
            probe.save_screen(shot_path(std::string("outline-") +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name()));
        }
    }

    bool desktop_at(const x11probe::Probe::Box& box, int x, int y) {
        return probe.screen_pixel(box.x + x * scale, box.y + y * scale) == std::optional<std::uint32_t>(kDesktop);
    }
    // Outside the outline at a width: the four corners and the cut-away right part of the top edge.
    std::vector<std::pair<int, int>> outside(int w, int h) {
        return {{1, 1}, {w - 2, 1}, {w - 50, 12}, {w - 2, 38}, {1, h - 2}, {w - 2, h - 2}};
    }
    std::vector<std::pair<int, int>> inside(int w, int h) {
        return {{60, 90}, {30, 4}, {w - 10, 64}, {w / 2, h / 2}, {30, h - 12}, {w - 30, h - 12}};
    }
    // Waits until the window has the size and the desktop shows its outline; false on time-out.
    bool shows_outline(int w, int h) {
        return testsupport::wait_until(
            [&] {
                auto box = probe.geometry(window);
                if (!box || box->width != w * scale || box->height != h * scale) return false;
                for (auto [x, y] : outside(w, h))
                    if (!desktop_at(*box, x, y)) return false;
                for (auto [x, y] : inside(w, h))
                    if (desktop_at(*box, x, y)) return false;
                return true;
            },
            kWindow);
    }

    int scale = 1;  // device pixels per point
    std::unique_ptr<testsupport::Child> program;
    std::uint64_t window = 0;
};

class ScaledOutline : public Outline {
protected:
    ScaledOutline() { scale = 2; }
};

TEST_F(Outline, TheDesktopShowsOutsideTheOutlineAndThePageInside) {
    ASSERT_TRUE(shows_outline(460, 640));
    // The page itself is drawn inside, over the material (not one flat colour).
    if (app::assets::find("/codex/index.html")) {
        EXPECT_TRUE(testsupport::wait_until(
            [&] {
                auto box = probe.geometry(window);
                std::set<std::uint32_t> colours;
                for (int y = 40; y < 600; y += 23)
                    for (int x = 20; x < 440; x += 17)
                        if (auto p = probe.screen_pixel(box->x + x, box->y + y)) colours.insert(*p);
                return colours.size() > 4;
            },
            kStart));
    }
}

TEST_F(ScaledOutline, IsBuiltInDevicePixels) {
    ASSERT_TRUE(shows_outline(460, 640));
    auto box = *probe.geometry(window);
    EXPECT_TRUE(desktop_at(box, 280, 12));
}

TEST_F(Outline, AClickOutsideTheOutlineReachesTheWindowBelow) {
    if (!testsupport::ProgramWindow::xdotool_available()) GTEST_SKIP() << "xdotool missing";
    const auto catcher = probe.create_click_catcher();
    ASSERT_TRUE(shows_outline(460, 640));
    probe.lower(catcher);
    auto box = *probe.geometry(window);
    auto click = [&](int px, int py) {
        testsupport::Child::Options o;
        o.env["DISPLAY"] = x.display();
        return testsupport::run({"xdotool", "mousemove", std::to_string(box.x + px), std::to_string(box.y + py),
                                 "click", "1"},
                                o, kWindow)
            .status;
    };
    // Inside goes to the program, outside (the cut-away corner of the top edge) to the window
    // below; the server delivers them in order, so once the second has arrived the first would have.
    ASSERT_EQ(click(60, 90), 0);
    ASSERT_EQ(click(460 - 50, 12), 0);
    ASSERT_TRUE(testsupport::wait_until([&] { return !probe.presses(catcher).empty(); }, kWindow));
    auto got = probe.presses(catcher);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].x, box.x + 460 - 50);
    EXPECT_EQ(got[0].y, box.y + 12);
}

TEST_F(Outline, TheOutlineFollowsAResize) {
    ASSERT_TRUE(shows_outline(460, 640));
    auto box = *probe.geometry(window);
    // The tab's step lies at 42 % of the width: at 460 points the top edge is cut away at x 280,
    // at 760 points it is still part of the window there.
    EXPECT_TRUE(desktop_at(box, 280, 12));
    probe.resize(window, 760, 640);
    ASSERT_TRUE(shows_outline(760, 640));
    box = *probe.geometry(window);
    EXPECT_FALSE(desktop_at(box, 280, 12));
    probe.resize(window, 360, 520);
    ASSERT_TRUE(shows_outline(360, 520));
    box = *probe.geometry(window);
    EXPECT_TRUE(desktop_at(box, 250, 12));  // the step ends at 242 at the smallest width
}

}  // namespace
