// The real program outside test mode under Xvfb, with a Secret Service whose unlock prompt never
// completes (as when the desktop's unlock dialog never shows): every keychain write of the
// program waits on it. The Codex page still gets its settings at once (its sign-in reaches the
// configured relay, not the built-in server), and a quit and a termination request end the
// program within a few seconds, with status 0, while such writes are still waiting.
#include <gtest/gtest.h>

#include <gdk/gdk.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "fake_relay.hpp"
#include "fake_secret_service.hpp"
#include "private_keyring.hpp"
#include "program_window.hpp"
#include "test_support.hpp"
#include "window_pixels.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The program's own stop is bounded at 5 s; the rest is room for a busy machine.
constexpr auto kQuitEnds = 12s;

bool signed_in_at(testsupport::FakeRelay& relay) {
    auto requests = relay.requests();
    return std::any_of(requests.begin(), requests.end(),
                       [](const testsupport::RecordedRequest& r) { return r.path == "/api/user/login"; });
}

TEST(UnansweredKeychain, TheCodexPageGetsItsSettingsAndQuitAndTerminationEndTheProgram) {
    if (!testsupport::ProgramWindow::xdotool_available()) GTEST_SKIP() << "xdotool missing";
    if (!testsupport::inside_private_bus()) {
        testsupport::TempDir root;
        // Two starts of the program with its web view: room for a busy machine.
        EXPECT_TRUE(
            testsupport::rerun_in_private_bus(root.path(), {{"MORVEL_TEST_APPDATA", std::nullopt}}, 300s));
        return;
    }
    // The display brings its own session bus, which the program takes: the service goes there.
    testsupport::XServer x{true};
    fakesecrets::FakeSecretService secrets;
    ASSERT_TRUE(secrets.wait_ready());
    // Route addresses on 127.0.0.1 are refused as local, so the relay listens on 127.0.0.2.
    testsupport::FakeRelay relay{testsupport::FakeRelay::Options{"127.0.0.2"}};
    relay.seed(Json::parse(R"({"users":[{"username":"alice","password":"secret123","quota":6250000}]})"));
    const fs::path data = fs::path(std::getenv("HOME")) / "Library/Application Support/top.quenvar.morvelpro";
    testsupport::write_file(data / "codex/settings.json",
                            Json{{"baseUrl", relay.base_url()}, {"username", ""}, {"debugPort", 9230}}.dump(2));
    GdkDisplay* display = gdk_display_open(x.display().c_str());
    ASSERT_NE(display, nullptr);

    {
        testsupport::ProgramWindow ui(x.display(), testsupport::ProgramWindow::OutsideTestMode{});
        ASSERT_TRUE(ui.wait_for_window(45s)) << ui.program().err();
        // The page's start-up saves the route vault once: that write now waits on its prompt.
        ASSERT_TRUE(testsupport::wait_until([&] { return secrets.prompts() >= 1; }, 30s))
            << secrets.calls() << ui.program().err();
        ASSERT_TRUE(testsupport::wait_for_page(display, ui, 30s));

        // Sign in as a user would: the page sends the account server its settings named.
        const std::string before = testsupport::window_pixels(display, ui);
        ASSERT_TRUE(ui.click_until(
            64, 192, [&] { return testsupport::dimmed_since(before, testsupport::window_pixels(display, ui)); },
            20s));  // "登录" on the account card: the sign-in dialog
        ui.type("alice");
        ui.keys({"Tab"});
        ui.type("secret123");
        ui.keys({"Return"});
        ASSERT_TRUE(testsupport::wait_until([&] { return signed_in_at(relay); }, 20s)) << ui.program().err();
        // The accepted sign-in is stored in the keychain: that write waits on its prompt too.
        ASSERT_TRUE(testsupport::wait_until([&] { return secrets.prompts() >= 2; }, 20s)) << secrets.calls();

        // Ctrl+Q while both writes wait: the program ends, its own stop complete.
        const auto asked = std::chrono::steady_clock::now();
        ui.keys({"ctrl+q"});
        auto status = ui.program().wait(kQuitEnds);
        ASSERT_TRUE(status.has_value()) << "still running after the quit";
        EXPECT_LT(std::chrono::steady_clock::now() - asked, kQuitEnds);
        EXPECT_EQ(*status, 0) << ui.program().err();
        EXPECT_EQ(ui.program().err().find("leaving anyway"), std::string::npos) << ui.program().err();
    }
    {
        // The next start's vault save waits again; a termination request ends the program as well.
        const int prompts = secrets.prompts();
        testsupport::ProgramWindow ui(x.display(), testsupport::ProgramWindow::OutsideTestMode{});
        ASSERT_TRUE(ui.wait_for_window(45s)) << ui.program().err();
        ASSERT_TRUE(testsupport::wait_until([&] { return secrets.prompts() > prompts; }, 30s)) << secrets.calls();
        ASSERT_EQ(::kill(ui.program().pid(), SIGTERM), 0);
        auto status = ui.program().wait(kQuitEnds);
        ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
        EXPECT_EQ(*status, 0) << ui.program().err();
        EXPECT_EQ(ui.program().err().find("leaving anyway"), std::string::npos) << ui.program().err();
    }
    gdk_display_close(display);
}

}  // namespace
