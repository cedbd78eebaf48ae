/*
 * Drives the page action dispatcher against a relay server seeded with one user. Each test checks
 * the exact order of messages sent to the page, and what lands in the settings file, the saved
 * password item, the vault and config.toml. Every test gets a fresh relay and a harness with its
 * own data root. Balance refreshes that follow a sign-in report after the action has returned, so
 * tests wait for their log line before comparing the whole summary. The route and mode switches
 * are expected to fail at the launch with kCodexNotFound, so those tests check the steps taken
 * before it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "account/keychain_items.hpp"
#include "codex/cdp_attach.hpp"
#include "codex/dispatcher.hpp"
#include "codex/page_actions.hpp"
#include "codex/vault.hpp"
#include "core/json.hpp"
#include "fake_relay.hpp"
#include "harness.hpp"

namespace {

using codextest::Harness;
using core::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One user for login_payload to sign in as (with the matching password), a model list under the
// key "*" that every route gets, and one token that relay_route reuses as its key.
constexpr const char* kSeed = R"({
  "users": [{"username": "alice", "password": "secret123", "email": "a@example.test", "quota": 6250000}],
  "models": {"*": ["model-x", "model-y"]},
  "tokens": [{"username": "alice", "name": "route-a", "group": "default", "key": "sk-routeakey0123456789"}]
})";

class CodexPageActions : public ::testing::Test {
protected:
    // The constructor body runs after both members exist, so the relay is seeded before any test
    // body sends it a request.
    CodexPageActions() : relay(testsupport::FakeRelay::Options{"127.0.0.2", std::nullopt, std::nullopt}) {
        relay.seed(Json::parse(kSeed));
    }

    // Every action goes through the dispatcher. When an action fails, the dispatcher also emits an
    // error toast and an error log line carrying result.error(), as FailedSignInsKeepWhatWasSaved
    // checks.
    core::Status run(const Json& payload) { return codex::dispatch_codex_action(h.app, *h.state, payload); }

    // The saved-password item is a plain file under the data root's keychain folder. The tests
    // plant it and read it directly.
    fs::path password_file() const { return h.root() / "codex" / "keychain" / codex::kSavedPasswordAccount; }

    // Waits until a message with this summary arrived (the background refreshes report late).
    bool wait_for(const std::string& line) {
        // Polls the summary for up to 10 seconds and returns false on timeout. Callers ASSERT on
        // it, so a missing line stops the test before a partial list is compared.
        return testsupport::wait_until(
            [&] {
                for (const auto& s : h.summary())
                    if (s == line) return true;
                return false;
            },
            10s);
    }

    // debugPort is a Json value, so a test can pass either a number or a string. A string keeps
    // the stored port, as the last sign-in of FailedSignInsKeepWhatWasSaved shows.
    Json login_payload(const std::string& password, Json port) {
        return Json{{"action", "login"},     {"baseUrl", relay.base_url()}, {"username", "alice"},
                    {"password", password}, {"debugPort", std::move(port)}};
    }

    testsupport::FakeRelay relay;
    Harness h;
};

TEST_F(CodexPageActions, LoginSavesSettingsAndPasswordThenRefreshes) {
    // Port 80 is given here so that the saved file shows the port rule being applied at sign-in.
    ASSERT_TRUE(run(login_payload("secret123", 80)));
    // The follow-up refresh reports last; wait for it before looking at the order.
    ASSERT_TRUE(wait_for("log/ok:余额已刷新：$12.5")) << ::testing::PrintToString(h.summary());
    // The first balance message comes from the login itself. The second balance message and the
    // log line come from the background refresh.
    const std::vector<std::string> expected = {"log/info:正在登录。", "toast:登录成功", "log/ok:登录成功。", "balance",
                                               "balance", "log/ok:余额已刷新：$12.5"};
    EXPECT_EQ(h.summary(), expected);
    // messages()[3] is the login's own balance message, so it already reports the user as signed
    // in.
    EXPECT_EQ(h.messages()[3]["loggedIn"], true);

    // Port 80 is not usable and becomes 9230; the file is pretty JSON in key order.
    EXPECT_EQ(testsupport::read_file(h.state->settings_file()),
              "{\n  \"baseUrl\": \"" + relay.base_url() + "\",\n  \"username\": \"alice\",\n  \"debugPort\": 9230\n}\n");
    // The item holds the password as raw text, and read_saved_password returns the same text.
    EXPECT_EQ(testsupport::read_file(password_file()), "secret123");
    EXPECT_EQ(codex::read_saved_password(), "secret123");
}

TEST_F(CodexPageActions, LoginStandsWhenItsFollowUpRefreshFails) {
    // The server's refusal embeds a key-shaped string: "sk-" followed by 20 characters. It must
    // reach the log only in masked form.
    const std::string key = "sk-" + std::string(20, 'k');
    relay.fail("GET", "/api/user/self", 200, R"({"success":false,"message":"余额查询被拒绝：)" + key + R"("})");
    ASSERT_TRUE(run(login_payload("secret123", 9230)));
    auto refresh_failed = [&] {
        for (const auto& s : h.summary())
            if (s.rfind("log/error:", 0) == 0) return true;
        return false;
    };
    // Any error line will do as the signal. The full list then shows that the login's messages
    // stand, and that only the login's own balance message was sent.
    ASSERT_TRUE(testsupport::wait_until(refresh_failed, 10s)) << ::testing::PrintToString(h.summary());
    const std::vector<std::string> expected = {"log/info:正在登录。", "toast:登录成功", "log/ok:登录成功。", "balance",
                                               "log/error:登录成功，但余额刷新失败：余额查询被拒绝：[已隐藏令牌]"};
    EXPECT_EQ(h.summary(), expected);
}

// Only a sign-in the server accepted replaces the saved user name, password and port.
TEST_F(CodexPageActions, FailedSignInsKeepWhatWasSaved) {
    // Old values are planted both on disk and in memory, so each check below can tell whether a
    // failed attempt touched either of them.
    testsupport::write_file(password_file(), "old-secret");
    h.state->settings.username = "bob";
    h.state->settings.debug_port = 9444;
    ASSERT_TRUE(codex::save_codex_settings(h.state->settings_file(), h.state->settings));
    const std::string saved_settings = testsupport::read_file(h.state->settings_file());
    const Json register_payload = {{"action", "register"},    {"baseUrl", relay.base_url()}, {"username", "carol"},
                                   {"password", ""},          {"email", "c@example.test"},   {"verificationCode", "0"},
                                   {"affCode", ""}};
    // A wrong password, an empty password, and a registration with an empty password and the code
    // "0". The relay rejects each of them.
    const Json attempts[] = {login_payload("wrong-password", 9555), login_payload("", 9555), register_payload};
    for (const Json& payload : attempts) {
        SCOPED_TRACE(payload.dump());
        // Cleared before each attempt, so the last two lines belong to this attempt alone.
        h.clear();
        auto result = run(payload);
        ASSERT_FALSE(result);
        EXPECT_EQ(testsupport::read_file(password_file()), "old-secret");
        EXPECT_EQ(testsupport::read_file(h.state->settings_file()), saved_settings);
        EXPECT_EQ(h.state->settings_copy().username, "bob");
        EXPECT_EQ(h.state->settings_copy().debug_port, 9444);
        auto lines = h.summary();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], "toast!:" + result.error());
        EXPECT_EQ(lines.back(), "log/error:操作失败：" + result.error());
    }
    // The same sign-in with the right password replaces them.
    ASSERT_TRUE(run(login_payload("secret123", "9333")));  // a port given as text keeps the stored one
    EXPECT_EQ(testsupport::read_file(password_file()), "secret123");
    EXPECT_EQ(codex::load_codex_settings(h.state->settings_file()).username, "alice");
    // The text "9333" is not taken as a port, so the stored 9444 survives even though this sign-in
    // succeeded.
    EXPECT_EQ(codex::load_codex_settings(h.state->settings_file()).debug_port, 9444);
}

TEST_F(CodexPageActions, RegisterAndVerificationCode) {
    ASSERT_TRUE(run(Json{{"action", "send-code"}, {"baseUrl", relay.base_url()}, {"email", "c@example.test"}}));
    // The relay hands back the code it issued to this address, which lets the test register with
    // it.
    const std::string code = relay.verification_code("c@example.test");
    ASSERT_TRUE(run(Json{{"action", "register"},
                         {"baseUrl", relay.base_url()},
                         {"username", "carol"},
                         {"password", "password1"},
                         {"email", "c@example.test"},
                         {"verificationCode", code},
                         {"affCode", ""}}));
    ASSERT_TRUE(wait_for("log/ok:余额已刷新：$0"));
    const std::vector<std::string> expected = {"toast:验证码已发送，请查收邮箱", "log/ok:验证码已发送。", "register-ok",
                                               "balance", "toast:注册成功，已自动登录", "log/ok:注册成功并已登录。",
                                               "balance", "log/ok:余额已刷新：$0"};
    EXPECT_EQ(h.summary(), expected);
    // register-ok echoes the user name and password to the page exactly as they were submitted.
    const Json ok = h.messages()[2];
    EXPECT_EQ(ok.dump(), R"({"type":"register-ok","username":"carol","password":"password1"})");
    EXPECT_EQ(testsupport::read_file(password_file()), "password1");
}

TEST_F(CodexPageActions, UiReadySendsThePageItsStateInOrder) {
    testsupport::write_file(password_file(), "saved-pw");
    // Only the in-memory user name is set; nobody is signed in.
    h.state->settings.username = "alice";
    ASSERT_TRUE(run(Json{{"action", "ui-ready"}}));
    const std::vector<std::string> expected = {"assets", "settings", "balance", "status:" + std::string(codex::kReadyText),
                                               "routes", "log/ok:Brisant " + std::string(codex::kReadyText) + "。"};
    EXPECT_EQ(h.summary(), expected);
    // The settings message carries the saved password along with the default base URL, port 9230,
    // and the app version and name.
    EXPECT_EQ(h.messages()[1].dump(),
              R"({"type":"settings","baseUrl":"https://api.morvelpro.top","username":"alice","password":"saved-pw",)"
              R"("debugPort":9230,"appVersion":"1.0.2","appName":"Brisant macOS"})");
    EXPECT_EQ(h.messages()[0].dump(), R"({"type":"assets","appLogo":"app-logo.png","supportQr":"support-qr.png"})");
    // Signed out: no background refresh asks the server.
    testsupport::sleep_ms(300ms);
    EXPECT_TRUE(relay.requests().empty());
}

// The settings never wait for the vault's save; nothing after the save goes out when it fails.
TEST_F(CodexPageActions, UiReadySendsOnlyTheSettingsWhenTheVaultCannotBeSaved) {
    testsupport::write_file(h.root() / "codex" / "keychain", "");  // a file where the item folder belongs
    // The vault save fails because a file sits where its folder should be. By then, assets and
    // settings have already been sent.
    auto result = run(Json{{"action", "ui-ready"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(h.summary(), (std::vector<std::string>{"assets", "settings", "toast!:" + result.error(),
                                                     "log/error:操作失败：" + result.error()}));
}

TEST_F(CodexPageActions, UiReadyWhileSignedInRefreshesQuietly) {
    ASSERT_TRUE(run(login_payload("secret123", 9230)));
    ASSERT_TRUE(wait_for("log/ok:余额已刷新：$12.5"));
    // Both the relay log and the messages are cleared, so only the effects of ui-ready remain.
    relay.clear_requests();
    h.clear();
    ASSERT_TRUE(run(Json{{"action", "ui-ready"}}));
    // The quiet refresh adds one balance message and no log line, so the count reaches seven with
    // balance last.
    ASSERT_TRUE(testsupport::wait_until([&] { return h.summary().size() == 7; }, 10s));
    EXPECT_EQ(h.summary().back(), "balance");
    auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/user/self");
}

TEST_F(CodexPageActions, RefreshAndLogout) {
    // A refresh fails while signed out, before any login has happened.
    ASSERT_FALSE(run(Json{{"action", "refresh-balance"}}));  // signed out
    ASSERT_TRUE(run(login_payload("secret123", 9230)));
    ASSERT_TRUE(wait_for("log/ok:余额已刷新：$12.5"));
    h.clear();
    ASSERT_TRUE(run(Json{{"action", "refresh-balance"}}));
    ASSERT_TRUE(run(Json{{"action", "logout"}}));
    const std::vector<std::string> expected = {"balance", "log/ok:余额已刷新：$12.5", "balance", "log/info:已退出登录。"};
    EXPECT_EQ(h.summary(), expected);
    // The logout's balance message tells the page that the user is signed out.
    EXPECT_EQ(h.messages()[2]["loggedIn"], false);
    EXPECT_TRUE(fs::exists(password_file()));  // the saved password stays
}

// A vault with one route on the fake relay's model endpoint.
codex::Profile relay_route(const testsupport::FakeRelay& relay) {
    // The id is derived from "account" and the token name. The endpoint is the relay's /v1, so
    // model lookups reach the relay, and the key matches the seeded token.
    codex::Profile p;
    p.id = codex::profile_id("account", "route-a");
    p.name = "route-a";
    p.source = "Brisant";
    p.source_id = "route-a";
    p.endpoint_url = relay.base_url() + "/v1";
    p.api_key = "sk-routeakey0123456789";
    return p;
}

TEST_F(CodexPageActions, SelectRoute) {
    const codex::Profile route = relay_route(relay);
    h.state->vault.state.profiles = {route};

    // An id that no profile has fails with the missing-token message.
    EXPECT_EQ(run(Json{{"action", "select-route"}, {"profileId", "nope"}}).error(), "目标令牌不存在，请重新导入。");

    // Switching writes Codex's configuration and the vault, then hands over to the start.
    h.clear();
    auto switched = run(Json{{"action", "select-route"}, {"profileId", route.id}});
    ASSERT_FALSE(switched);
    // Only the final launch fails. The switch before it has already been committed.
    EXPECT_EQ(switched.error(), codex::kCodexNotFound);
    const std::vector<std::string> expected = {
        "launcher-operation:true:select-route", "status:正在读取所选 API 的模型…", "routes",
        "toast:令牌已切换，正在重新打开 Codex", "status:正在重启 Codex…", "launcher-operation:false:select-route",
        "toast!:" + std::string(codex::kCodexNotFound), "log/error:操作失败：" + std::string(codex::kCodexNotFound)};
    EXPECT_EQ(h.summary(), expected);
    // The vault's current id and the routes message both name the new route, and config.toml holds
    // a model from the relay's list.
    EXPECT_EQ(h.state->vault.state.current_profile_id, route.id);
    EXPECT_EQ(h.messages()[2]["currentId"], route.id);
    const std::string config = testsupport::read_file(h.state->codex_home / "config.toml");
    EXPECT_NE(config.find("model-x"), std::string::npos) << config;

    // The current route in API mode: nothing at all happens.
    h.clear();
    relay.clear_requests();
    // The current route while official mode is off succeeds with just the busy on and off
    // messages, and sends no relay request.
    EXPECT_TRUE(run(Json{{"action", "select-route"}, {"profileId", route.id}}));
    EXPECT_EQ(h.summary(), (std::vector<std::string>{"launcher-operation:true:select-route",
                                                     "launcher-operation:false:select-route"}));
    EXPECT_TRUE(relay.requests().empty());

    // The same route while official login is on: switched back to it and relaunched.
    h.state->vault.state.official_mode = true;
    h.clear();
    EXPECT_EQ(run(Json{{"action", "select-route"}, {"profileId", route.id}}).error(), codex::kCodexNotFound);
    EXPECT_EQ(h.summary()[1], "status:正在读取所选 API 的模型…");
    // Selecting the route turns official mode off again and reads its model list once more.
    EXPECT_FALSE(h.state->vault.state.official_mode);
    EXPECT_EQ(relay.requests().size(), 1u);  // the route's model list
}

TEST_F(CodexPageActions, OfficialModeSwitch) {
    // Already in the asked mode, or a text "true" (which counts as false): nothing happens.
    EXPECT_TRUE(run(Json{{"action", "set-official-mode"}, {"enabled", "true"}}));
    h.state->vault.state.official_mode = true;
    EXPECT_TRUE(run(Json{{"action", "set-official-mode"}, {"enabled", true}}));
    // Neither call does more than mark the launcher busy and then idle.
    for (const auto& line : h.summary()) EXPECT_EQ(line.rfind("launcher-operation", 0), 0u) << line;

    // Back to API routes with no route at all fails before Codex is touched.
    h.clear();
    EXPECT_EQ(run(Json{{"action", "set-official-mode"}, {"enabled", false}}).error(),
              "当前没有可用 API，请先导入并选择令牌。");
    // The failure comes right after the busy flag is set, so clearing that flag is the second
    // message.
    EXPECT_EQ(h.summary()[1], "launcher-operation:false:set-official-mode");

    // Back to API routes: the last API route becomes current again.
    const codex::Profile route = relay_route(relay);
    h.state->vault.state.profiles = {route};
    // last_api_profile_id picks which route is restored when leaving official mode.
    h.state->vault.state.last_api_profile_id = route.id;
    h.clear();
    EXPECT_EQ(run(Json{{"action", "set-official-mode"}, {"enabled", false}}).error(), codex::kCodexNotFound);
    EXPECT_FALSE(h.state->vault.state.official_mode);
    EXPECT_EQ(h.state->vault.state.current_profile_id, route.id);
    EXPECT_EQ(h.summary()[1], "status:正在读取最近使用的 API 模型…");
    EXPECT_EQ(h.summary()[3], "toast:已恢复最近使用的 API");

    // To official login: route keys leave the configuration, the vault remembers the mode.
    h.clear();
    EXPECT_EQ(run(Json{{"action", "set-official-mode"}, {"enabled", true}}).error(), codex::kCodexNotFound);
    EXPECT_TRUE(h.state->vault.state.official_mode);
    // Official mode leaves no current route.
    EXPECT_EQ(h.state->vault.state.current_profile_id, "");
    EXPECT_EQ(h.summary()[1], "status:正在切换官方渠道…");
    EXPECT_EQ(h.summary()[3], "toast:已打开官方账号登录");
    EXPECT_EQ(testsupport::read_file(h.state->codex_home / "config.toml").find("sk-routeakey"), std::string::npos);
    // load_vault_state reads the saved vault, so the mode was persisted as well as set in memory.
    EXPECT_TRUE(codex::load_vault_state().official_mode);
}

TEST_F(CodexPageActions, OpeningSitesAndCodexFiles) {
    // A fake `open` that records its arguments.
    const fs::path tools = h.root() / "tools";
    const fs::path log = h.root() / "open.log";
    // The script appends each argument to open.log on its own line. The scoped variable hands its
    // folder to the module.
    testsupport::write_file(tools / "open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log.string() + "'\n");
    fs::permissions(tools / "open", fs::perms::owner_all);
    testsupport::ScopedEnv fake_tools("MORVEL_TEST_TOOLS", tools.string());

    // Only http and https are opened. A javascript URL, plain text and a file URL are each
    // refused, and open never runs for them.
    const std::pair<Json, std::string> failures[] = {
        {Json{{"action", "open-site"}, {"url", "javascript:alert(1)"}}, "只能打开 HTTP 或 HTTPS 地址。"},
        {Json{{"action", "open-site"}, {"url", "not a url"}}, "只能打开 HTTP 或 HTTPS 地址。"},
        {Json{{"action", "open-site"}, {"url", "file:///etc/passwd"}}, "只能打开 HTTP 或 HTTPS 地址。"},
    };
    for (const auto& [payload, text] : failures) EXPECT_EQ(run(payload).error(), text) << payload.dump();
    EXPECT_FALSE(fs::exists(log));

    // The scheme is written in lower case, while the host, query and fragment are kept as given.
    ASSERT_TRUE(run(Json{{"action", "open-site"}, {"url", "HTTPS://Example.test/a?b=1#c"}}));
    // href is accepted in place of url.
    ASSERT_TRUE(run(Json{{"action", "open-site"}, {"href", "http://example.test/topup"}}));
    // With no URL, the stored account server is opened. With default settings, that is the default
    // base URL with a trailing slash.
    ASSERT_TRUE(run(Json{{"action", "open-site"}}));  // the stored account server
    // These three create the home folder, the backup folder and an empty config.toml when they are
    // missing, and then open them.
    ASSERT_TRUE(run(Json{{"action", "open-codex-root"}}));
    ASSERT_TRUE(run(Json{{"action", "open-codex-config"}}));
    ASSERT_TRUE(run(Json{{"action", "open-backup-folder"}}));
    EXPECT_TRUE(fs::is_directory(h.state->codex_home));
    EXPECT_TRUE(fs::is_directory(h.state->backup_dir));
    EXPECT_EQ(testsupport::read_file(h.state->codex_home / "config.toml"), "");
    EXPECT_EQ(testsupport::read_file(log), "https://Example.test/a?b=1#c\nhttp://example.test/topup\n"
                                           "https://api.morvelpro.top/\n" +
                                               h.state->codex_home.string() + "\n" +
                                               (h.state->codex_home / "config.toml").string() + "\n" +
                                               h.state->backup_dir.string() + "\n");

    // An existing config.toml is opened as it is.
    testsupport::write_file(h.state->codex_home / "config.toml", "model = \"x\"\n");
    ASSERT_TRUE(run(Json{{"action", "open-codex-config"}}));
    EXPECT_EQ(testsupport::read_file(h.state->codex_home / "config.toml"), "model = \"x\"\n");
    EXPECT_TRUE(h.summary().size() == 6u) << ::testing::PrintToString(h.summary());  // the three failures only
}

}  // namespace
