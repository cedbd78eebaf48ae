// The real program under Xvfb, driven through its window as a user would (pointer and keys
// through xdotool) against the fake relay: sign in on the Codex page, import the routes, choose
// another one, and find Codex's config.toml and auth.json written for it below the test home.
// The page cannot be read from outside the program, so the test follows what the program stores.
#include <gtest/gtest.h>

#include <gdk/gdk.h>

#include <chrono>
#include <memory>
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

    // Clicks, then waits until the page has drawn what the click opened: keys sent before that can
    // reach the page ahead of the click, or go to nothing.
    bool click_and_wait_for_it(int x_pos, int y_pos) {
        const std::string before = testsupport::window_pixels(display, *ui);
        return ui->click_until(
            x_pos, y_pos, [&] { return testsupport::dimmed_since(before, testsupport::window_pixels(display, *ui)); },
            20s);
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
    ASSERT_TRUE(testsupport::wait_for_page(display, *ui, 15s));

    const std::string signed_out = testsupport::window_pixels(display, *ui);
    ASSERT_TRUE(click_and_wait_for_it(64, 192));  // "登录" on the account card: the sign-in dialog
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

    // The dialog closes once the sign-in is done; until then its backdrop would take the click.
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return !testsupport::dimmed_since(signed_out, testsupport::window_pixels(display, *ui)); }, 10s));
    ui->click_at(230, 308);  // the "导入 API" tile
    ASSERT_TRUE(testsupport::wait_until([&] { return route_count() == 8; }, 30s)) << ui->program().err();

    // The picker focuses the current route (or the first when none is current); Down moves to the
    // next one and Return chooses it.
    const Json before = vault();
    const Json& profiles = before["profiles"];
    std::size_t next = 1;
    for (std::size_t i = 0; i < profiles.size(); ++i)
        if (profiles[i]["id"] == before["currentProfileId"]) next = (i + 1) % profiles.size();
    const Json target = profiles[next];
    // The routes reach the page and the launcher is free again; the page hides the import's progress
    // 1.5 s after the import ended, so it is done once the window has rested longer than that.
    ASSERT_TRUE(testsupport::wait_for_still(display, *ui, testsupport::page_drawn, 20s, 2s));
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
