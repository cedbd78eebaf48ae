// The real program under Xvfb, driven through its window as a user would (pointer and keys
// through xdotool) against the fake relay: sign in on the Codex page, import the routes, choose
// another one, and find Codex's config.toml and auth.json written for it below the test home.
// The page cannot be read from outside the program, so the test follows what the program stores.
#include <gtest/gtest.h>

#include <gdk/gdk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_relay.hpp"
#include "program_window.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

class CodexRealProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::ProgramWindow::xdotool_available()) GTEST_SKIP() << "xdotool missing";
        relay.seed(Json::parse(R"({"users":[{"username":"alice","password":"secret123","quota":6250000}],
                                   "models":{"*":["model-x","model-y"]}})"));
        testsupport::write_file(data / "codex/settings.json",
                                Json{{"baseUrl", relay.base_url()}, {"username", ""}, {"debugPort", 9230}}.dump(2));
        ui = std::make_unique<testsupport::ProgramWindow>(x.display(), data.path());
        display = gdk_display_open(x.display().c_str());
        ASSERT_NE(display, nullptr);
    }
    void TearDown() override {
        if (display) gdk_display_close(display);
    }

    // The pixels of the window's content (460 x 640 points from its top left corner).
    std::string drawn() {
        const std::string geometry = ui->xdo({"getwindowgeometry", "--shell", ui->window()});
        int x_pos = 0, y_pos = 0;
        if (auto at = geometry.find("X="); at != std::string::npos)
            std::sscanf(geometry.c_str() + at, "X=%d\nY=%d", &x_pos, &y_pos);
        GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
        GdkPixbuf* pixels = gdk_pixbuf_get_from_window(root, x_pos, y_pos, 460, 640);
        if (!pixels) return {};
        std::string bytes(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(pixels)), gdk_pixbuf_get_byte_length(pixels));
        g_object_unref(pixels);
        return bytes;
    }
    // How many of the pixels differ between two pictures of the same size.
    static std::size_t changed_pixels(const std::string& a, const std::string& b) {
        if (a.size() != b.size()) return std::max(a.size(), b.size());
        std::size_t changed = 0;
        for (std::size_t i = 0; i + 2 < a.size(); i += 3) changed += a.compare(i, 3, b, i, 3) != 0;
        return changed;
    }
    // Clicks, then waits until the page has drawn what the click opened: keys sent before that can
    // reach the page ahead of the click, or go to nothing. The dialog's and the route picker's
    // backdrops dim the whole window; a hovered or pressed button alone changes far less.
    bool click_and_wait_for_it(int x_pos, int y_pos) {
        const std::string before = drawn();
        ui->click_at(x_pos, y_pos);
        return testsupport::wait_until([&] { return changed_pixels(before, drawn()) > 460 * 640 / 2; }, 15s);
    }

    Json stored(const fs::path& file) {
        if (!fs::exists(file)) return Json();
        return Json::parse(testsupport::read_file(file), nullptr, false);
    }
    Json vault() { return stored(data / "codex/keychain/token-vault-v2"); }
    std::size_t route_count() {
        Json v = vault();
        return v.is_object() && v["profiles"].is_array() ? v["profiles"].size() : 0;
    }

    testsupport::XServer x{true};
    testsupport::TempDir data;
    // Route addresses on 127.0.0.1 are refused as local, so the relay listens on 127.0.0.2.
    testsupport::FakeRelay relay{testsupport::FakeRelay::Options{"127.0.0.2"}};
    std::unique_ptr<testsupport::ProgramWindow> ui;
    GdkDisplay* display = nullptr;
};

TEST_F(CodexRealProgram, SignInImportRoutesAndChooseAnother) {
    ASSERT_TRUE(ui->wait_for_window(15s)) << ui->program().err();
    // The page's start-up ("ui-ready") saves the route vault once; then the page takes input.
    ASSERT_TRUE(testsupport::wait_until([&] { return vault().is_object(); }, 20s)) << ui->program().err();
    std::this_thread::sleep_for(1s);

    ASSERT_TRUE(click_and_wait_for_it(340, 120));  // "登录" on the account card: the sign-in dialog
    ui->type("alice");
    ui->keys({"Tab"});
    ui->type("secret123");
    ui->keys({"Return"});
    // The session is written only once the sign-in has been answered: until then there is none.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            const Json session = stored(data / "account/session.json");
            return session.is_object() && session.value("loggedIn", false);
        },
        15s))
        << ui->program().err();
    // The page's own settings are saved only after the relay accepted the sign-in, right after the
    // session: the sign-in has ended once they are there.
    const fs::path password = data / "codex/keychain/settings-password-v2";
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            const Json settings = stored(data / "codex/settings.json");
            return fs::exists(password) && testsupport::read_file(password) == "secret123" && settings.is_object() &&
                   settings.value("username", "") == "alice";
        },
        15s));
    EXPECT_EQ(testsupport::read_file(password), "secret123");
    EXPECT_EQ(stored(data / "codex/settings.json").value("username", ""), "alice");

    ui->click_at(230, 308);  // the "导入 API" tile
    ASSERT_TRUE(testsupport::wait_until([&] { return route_count() == 8; }, 30s)) << ui->program().err();
    std::this_thread::sleep_for(2500ms);  // the routes reach the page and the launcher is free again

    // The picker focuses the current route (or the first when none is current); Down moves to the
    // next one and Return chooses it.
    const Json before = vault();
    const Json& profiles = before["profiles"];
    std::size_t next = 1;
    for (std::size_t i = 0; i < profiles.size(); ++i)
        if (profiles[i]["id"] == before["currentProfileId"]) next = (i + 1) % profiles.size();
    const Json target = profiles[next];
    ASSERT_TRUE(click_and_wait_for_it(315, 484));  // the route selector: the picker opens
    ui->keys({"Down"});
    ui->keys({"Return"});
    ASSERT_TRUE(testsupport::wait_until([&] { return vault().value("currentProfileId", "") == target["id"]; }, 20s))
        << ui->program().err();

    const fs::path codex_home = data / "codex/home/.codex";
    ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(codex_home / "auth.json"); }, 10s));
    const std::string config = testsupport::read_file(codex_home / "config.toml");
    EXPECT_NE(config.find(target["endpointUrl"].get<std::string>()), std::string::npos) << config;
    EXPECT_NE(config.find("model-x"), std::string::npos) << config;
    EXPECT_NE(testsupport::read_file(codex_home / "auth.json").find(target["apiKey"].get<std::string>()),
              std::string::npos);
}

}  // namespace
