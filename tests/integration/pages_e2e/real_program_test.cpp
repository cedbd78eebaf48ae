// The real program under Xvfb with a window manager, driven as a user would (pointer and keys
// through xdotool) against the fake relay: sign in on the Claude page, look at the three pages,
// sign out. The pages themselves cannot be read from outside the program, so the test checks
// what the program stored and asked the relay, and keeps screenshots of each page to look at.
#include <gtest/gtest.h>

#include <gdk/gdk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_relay.hpp"
#include "program_window.hpp"
#include "test_support.hpp"
#include "window_pixels.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The account card's "充值" button, in points from the window's top left corner.
constexpr int kTopUpX = 392;
constexpr int kTopUpY = 192;

class RealProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::ProgramWindow::xdotool_available()) GTEST_SKIP() << "xdotool missing";
        relay.seed(Json::parse(R"({"users":[{"username":"alice","password":"secret123","quota":6250000}]})"));
        for (const char* module : {"claude", "codex"})
            testsupport::write_file(data / module / "settings.json",
                                    Json{{"baseUrl", relay.base_url()}, {"username", ""}}.dump(2));
        ui = std::make_unique<testsupport::ProgramWindow>(x.display(), data.path());
        display = gdk_display_open(x.display().c_str());
        ASSERT_NE(display, nullptr);
    }
    void TearDown() override {
        if (display) gdk_display_close(display);
    }

    // Opens the switcher from its trigger and moves `steps` options down (negative: up). The pointer
    // first leaves the title bar so that the menu, which also opens on hover, is closed; the keys go
    // once the click has opened it and the window is at rest (the web view may hand keys on ahead
    // of a click it has not finished). The switch is done once the step tiles, which name each
    // module's own app, show another module and the window is at rest.
    void switch_by(int steps) {
        const auto anything = [](const std::string&) { return true; };
        ui->xdo({"mousemove", "--sync", "--window", ui->window(), "440", "620"});
        ASSERT_TRUE(testsupport::wait_for_still(display, *ui, anything, 10s));
        const std::string before = testsupport::window_pixels(display, *ui);
        const auto menu_open = [&](const std::string& now) {
            return testsupport::pixels_changed(before, now, 40, 200) > 2000;
        };
        ASSERT_TRUE(ui->click_until(80, 30, [&] { return menu_open(testsupport::window_pixels(display, *ui)); }, 20s));
        ASSERT_TRUE(testsupport::wait_for_still(display, *ui, menu_open, 10s));
        for (int i = 0; i < std::abs(steps); ++i) ui->keys({steps > 0 ? "Down" : "Up"});
        ui->keys({"Return"});
        ASSERT_TRUE(testsupport::wait_for_still(
            display, *ui,
            [&](const std::string& now) { return testsupport::pixels_changed(before, now, 260, 360) > 200; }, 10s));
    }

    // Whether the window is dimmed by a dialog or picker drawn since the picture `before`.
    std::function<bool()> dimmed_since(std::string before) {
        return [this, before = std::move(before)] {
            return testsupport::dimmed_since(before, testsupport::window_pixels(display, *ui));
        };
    }
    // "登录" on the account card of the visible page; the keys go to the sign-in dialog as soon
    // as it is drawn. Returns once the program has stored the session.
    void sign_in_by_keys() {
        ASSERT_TRUE(ui->click_until(64, 192, dimmed_since(testsupport::window_pixels(display, *ui)), 20s));
        ui->type("alice");
        ui->keys({"Tab"});
        ui->type("secret123");
        ui->keys({"Return"});
        ASSERT_TRUE(testsupport::wait_until([&] { return session().value("loggedIn", false); }, 15s))
            << ui->program().err();
    }

    // The window's content as a PNG, and whether anything but one colour is drawn in it.
    bool shot(const std::string& name) {
        GdkScreen* screen = gdk_display_get_default_screen(display);
        GdkWindow* root = gdk_screen_get_root_window(screen);
        const std::string geometry = ui->xdo({"getwindowgeometry", "--shell", ui->window()});
        int x_pos = 0, y_pos = 0;
        std::sscanf(geometry.substr(geometry.find("X=")).c_str(), "X=%d\nY=%d", &x_pos, &y_pos);
        GdkPixbuf* pixels = gdk_pixbuf_get_from_window(root, x_pos, y_pos, 460, 640);
        if (!pixels) return false;
        fs::create_directories(shots);
        gdk_pixbuf_save(pixels, (shots / (name + ".png")).c_str(), "png", nullptr, nullptr);
        const guchar* p = gdk_pixbuf_read_pixels(pixels);
        const int n = gdk_pixbuf_get_n_channels(pixels);
        const int stride = gdk_pixbuf_get_rowstride(pixels);
        // Inside the window's outline, whose material is one colour until the page has drawn.
        const guchar* first = p + 40 * stride + 20 * n;
        bool varied = false;
        for (int row = 40; row < 620 && !varied; row += 7)
            for (int col = 20; col < 440 && !varied; col += 7)
                varied = std::memcmp(p + row * stride + col * n, first, 3) != 0;
        g_object_unref(pixels);
        return varied;
    }
    // How many pixels of a rectangle differ between two saved screenshots (at least one channel
    // by more than 24), or -1 when one cannot be read.
    int changed_pixels(const std::string& a, const std::string& b, int left, int top, int width, int height) {
        GdkPixbuf* one = gdk_pixbuf_new_from_file((shots / (a + ".png")).c_str(), nullptr);
        GdkPixbuf* two = gdk_pixbuf_new_from_file((shots / (b + ".png")).c_str(), nullptr);
        int changed = one && two ? 0 : -1;
        for (int row = top; changed >= 0 && row < top + height; ++row) {
            for (int col = left; col < left + width; ++col) {
                const guchar* p = gdk_pixbuf_read_pixels(one) + row * gdk_pixbuf_get_rowstride(one) +
                                  col * gdk_pixbuf_get_n_channels(one);
                const guchar* q = gdk_pixbuf_read_pixels(two) + row * gdk_pixbuf_get_rowstride(two) +
                                  col * gdk_pixbuf_get_n_channels(two);
                bool differs = false;
                for (int c = 0; c < 3; ++c) differs = differs || std::abs(int(p[c]) - int(q[c])) > 24;
                changed += differs;
            }
        }
        if (one) g_object_unref(one);
        if (two) g_object_unref(two);
        return changed;
    }
    // The account card's user name (left) and balance (right, beside its refresh button), as drawn
    // at 460 x 640, differ from the signed-out start page's ("未登录", "$--").
    // The page redraws some time after the account changed, so screenshots are taken until it has
    // (or the deadline passed; the last one is what is checked).
    void expect_account_shown(const std::string& shot_name) {
        testsupport::wait_until([&] {
            return shot(shot_name) && changed_pixels("real-start", shot_name, 70, 120, 150, 30) > 40 &&
                   changed_pixels("real-start", shot_name, 300, 130, 88, 36) > 40;
        }, 10s);
        EXPECT_GT(changed_pixels("real-start", shot_name, 70, 120, 150, 30), 40) << shot_name << ": user name";
        EXPECT_GT(changed_pixels("real-start", shot_name, 300, 130, 88, 36), 40) << shot_name << ": balance";
    }
    // The stored session; an empty object while there is none, since the program writes it only
    // once the sign-in has been answered (the test polls before that).
    Json session() {
        const auto file = data / "account/session.json";
        if (!fs::exists(file)) return Json::object();
        Json stored = Json::parse(testsupport::read_file(file), nullptr, false);
        return stored.is_object() ? stored : Json::object();
    }
    int requests_to(const std::string& path) {
        int n = 0;
        for (const auto& r : relay.requests()) n += r.path == path;
        return n;
    }

    testsupport::XServer x{true};
    testsupport::TempDir data;
    testsupport::FakeRelay relay{testsupport::FakeRelay::Options{"127.0.0.2"}};
    std::unique_ptr<testsupport::ProgramWindow> ui;
    GdkDisplay* display = nullptr;
    // Compared with each other after they are written, so a folder of this run's own: other runs
    // of the suite on the machine write the same names.
    fs::path shots = fs::path(std::getenv("MORVEL_SHOTS_DIR") ? std::getenv("MORVEL_SHOTS_DIR") : "/tmp/morvel-shots") /
                     ("real-program-" + std::to_string(::getpid()));
};

TEST_F(RealProgram, SignInOnTheClaudePageThenSignOut) {
    ASSERT_TRUE(ui->wait_for_window(15s)) << ui->program().err();
    // The Codex page is shown once it has loaded and reported ready.
    ASSERT_TRUE(testsupport::wait_for_page(display, *ui, 15s));
    // The other two pages load after the first is on screen, and their loading can repaint a few
    // pixels of its icons; the picture later ones are compared with is taken once every page has
    // been shown (a page shown is loaded).
    switch_by(2);   // codex -> zcode -> claude
    switch_by(-2);  // back to codex
    ASSERT_TRUE(shot("real-start"));

    switch_by(2);  // codex -> zcode -> claude
    const std::string signed_out = testsupport::window_pixels(display, *ui);
    ASSERT_NO_FATAL_FAILURE(sign_in_by_keys());
    EXPECT_EQ(session().value("username", ""), "alice");
    EXPECT_EQ(session().value("baseUrl", ""), relay.base_url());
    // The Claude host refreshed the balance before it answered; the shell sends it to every page.
    EXPECT_TRUE(testsupport::wait_until([&] { return requests_to("/api/user/self") >= 1; }, 10s));
    EXPECT_EQ(Json::parse(testsupport::read_file(data / "claude/settings.json")).value("username", ""), "alice");
    // The dialog closes once the sign-in is done.
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return !testsupport::dimmed_since(signed_out, testsupport::window_pixels(display, *ui)); }, 10s));
    EXPECT_TRUE(shot("real-claude-signed-in"));
    expect_account_shown("real-claude-signed-in");
    switch_by(-1);  // claude -> zcode
    EXPECT_TRUE(shot("real-zcode-signed-in"));
    expect_account_shown("real-zcode-signed-in");
    switch_by(-1);  // zcode -> codex
    EXPECT_TRUE(shot("real-codex-signed-in"));
    expect_account_shown("real-codex-signed-in");

    ui->click_at(64, 192);  // "退出" on the Codex page
    ASSERT_TRUE(testsupport::wait_until([&] { return !session().value("loggedIn", true); }, 10s));
    // Signed out again: the user name and the balance figure show what the start page showed,
    // once the page has redrawn. (Only the texts are compared: the icons beside them, such as the
    // balance's refresh button, may be drawn a few pixels differently after a refresh.)
    const auto signed_out_again = [&] {
        return changed_pixels("real-start", "real-codex-signed-out", 70, 120, 150, 30) < 5 &&
               changed_pixels("real-start", "real-codex-signed-out", 300, 130, 88, 36) < 5;
    };
    testsupport::wait_until([&] { return shot("real-codex-signed-out") && signed_out_again(); }, 10s);
    EXPECT_TRUE(shot("real-codex-signed-out"));
    EXPECT_LT(changed_pixels("real-start", "real-codex-signed-out", 70, 120, 150, 30), 5) << "user name";
    EXPECT_LT(changed_pixels("real-start", "real-codex-signed-out", 300, 130, 88, 36), 5) << "balance";
}

// Keys typed as soon as a dialog is drawn reach its first field: on the Codex page the sign-in
// dialog's user name, and the top-up dialog's amount once the top-up methods have arrived, where
// what is typed replaces the preset amount and Enter submits it.
TEST_F(RealProgram, TheSignInAndTopUpDialogsTakeTheKeysTypedRightAfterTheyOpen) {
    ASSERT_TRUE(ui->wait_for_window(15s)) << ui->program().err();
    ASSERT_TRUE(testsupport::wait_for_page(display, *ui, 15s));
    const std::string signed_out = testsupport::window_pixels(display, *ui);
    ASSERT_NO_FATAL_FAILURE(sign_in_by_keys());
    ASSERT_TRUE(testsupport::wait_for_still(
        display, *ui, [&](const std::string& now) { return !testsupport::dimmed_since(signed_out, now); }, 10s));

    const std::string signed_in = testsupport::window_pixels(display, *ui);
    ASSERT_TRUE(ui->click_until(kTopUpX, kTopUpY, dimmed_since(signed_in), 20s));  // "充值"
    // The amount field is part of the dialog once the top-up information has come and been drawn.
    ASSERT_TRUE(testsupport::wait_until([&] { return requests_to("/api/user/topup/info") >= 1; }, 10s));
    ASSERT_TRUE(testsupport::wait_for_still(
        display, *ui, [&](const std::string& now) { return testsupport::dimmed_since(signed_in, now); }, 10s));
    ui->type("77");
    ui->keys({"Return"});
    ASSERT_TRUE(testsupport::wait_until([&] { return requests_to("/api/user/pay") >= 1; }, 10s))
        << ui->program().err();
    for (const auto& request : relay.requests()) {
        if (request.path != "/api/user/pay") continue;
        Json body = Json::parse(request.body, nullptr, false);
        EXPECT_EQ(body.value("amount", Json()), Json(77)) << request.body;
        EXPECT_EQ(body.value("payment_method", ""), "alipay") << request.body;
    }
}

}  // namespace
