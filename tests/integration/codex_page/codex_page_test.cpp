// The Codex page as the user drives it: the embedded page in a real web view under Xvfb, the
// shell's handle_action and the Codex integration, against the fake relay server. Sign in, import
// the routes, choose one, and find Codex's configuration written below the test home.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/assets.hpp"
#include "app/handle_action.hpp"
#include "app/platform_host.hpp"
#include "app/setup.hpp"
#include "app/shell.hpp"
#include "fake_relay.hpp"
#include "platform/webview.hpp"
#include "core/runtime.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

struct World {
    testsupport::XServer x;
    testsupport::TempDir data;
    testsupport::ScopedEnv display{"DISPLAY", x.display()};
    testsupport::ScopedEnv test_mode{"MORVEL_TEST_APPDATA", data.path().string()};
    // Route addresses on 127.0.0.1 are refused as local, so the relay listens on 127.0.0.2.
    testsupport::FakeRelay relay{testsupport::FakeRelay::Options{"127.0.0.2", std::nullopt, std::nullopt}};
    app::PlatformWindowHost host;
    app::Shell shell{host, "codex"};
};
World* g_world = nullptr;

Json js(const std::string& script) {
    // The answer may come after the wait has given up, so it goes to a holder that the callback
    // shares, never to this function's frame.
    auto out = std::make_shared<std::optional<core::Result<std::string>>>();
    platform::evaluate_script_for_result("main", "JSON.stringify((function(){ return " + script + "; })())",
                                         [out](core::Result<std::string> r) { *out = std::move(r); });
    platform::pump_main_loop([&] { return out->has_value(); }, 10s);
    if (!*out || !**out) return Json();
    Json outer = Json::parse(***out, nullptr, false);
    if (!outer.is_string()) return Json();
    return Json::parse(outer.get<std::string>(), nullptr, false);
}

const std::string kDoc = "window.__morvelFrames['codex'].contentDocument";

bool wait_js(const std::string& condition, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (js("!!(" + condition + ")") == Json(true)) return true;
        platform::pump_main_loop([] { return false; }, 30ms);
    }
    return false;
}

class CodexPage : public ::testing::Test {
protected:
    // The runtime's tasks end first; then the world goes with its X server and relay, which would
    // otherwise outlive the test process.
    static void TearDownTestSuite() {
        core::stop_runtime();
        delete g_world;
        g_world = nullptr;
    }
    static void SetUpTestSuite() {
        g_world = new World();  // the runtime's tasks refer to it: it goes only once they have ended
        World& w = *g_world;
        w.relay.seed(Json::parse(R"({"users":[{"username":"alice","password":"secret123","quota":6250000}],
                                     "models":{"*":["model-x","model-y"]},
                                     "settings":{"topup":{"enable_online_topup":true,"min_topup":1,"price":7.3,
                                       "amount_options":[10,20],"pay_methods":[{"name":"支付宝","type":"alipay"}]}}})"));
        // The account server the page signs in at is the saved one.
        testsupport::write_file(w.data / "codex" / "settings.json",
                                R"({"baseUrl":")" + w.relay.base_url() + R"(","username":"alice","debugPort":9230})");

        ASSERT_TRUE(platform::init_ui().ok());
        platform::register_app_scheme([](std::string_view path) -> std::optional<platform::SchemeFile> {
            auto asset = app::assets::find(path);
            if (!asset) return std::nullopt;
            return platform::SchemeFile{asset->bytes, asset->mime};
        });
        app::Shell& shell = w.shell;
        platform::set_page_request_handler([&shell](const platform::PageCaller& caller, std::string command,
                                                    std::string args, std::uint64_t reply) {
            app::invoke_handler(shell, app::Caller{caller.window_label, caller.url}, command, args, reply);
        });
        app::AppExtensions ext;
        ext.modules = app::product_extensions().modules;
        auto ready = app::setup_app(shell, ext);
        ASSERT_TRUE(ready.ok()) << ready.error();
        // The page has its settings once the saved user name shows in the login form.
        ASSERT_TRUE(wait_js("window.__morvelFrames && window.__morvelFrames['codex'] && " + kDoc +
                            " && " + kDoc + ".getElementById('username').value === 'alice'"));
    }
};

TEST_F(CodexPage, SignInImportRoutesAndChooseOne) {
    if (!app::assets::find("/codex/index.html")) GTEST_SKIP() << "the module pages are not built in";
    const std::string d = kDoc;

    // Sign in through the login form.
    js(d + ".getElementById('password').value = 'secret123'");
    js("(" + d + ".getElementById('login-submit-btn').click(), true)");
    ASSERT_TRUE(wait_js(d + ".getElementById('balance-value').textContent === '$12.5'"))
        << js(d + ".getElementById('log').textContent");
    EXPECT_EQ(js(d + ".getElementById('user-value').textContent"), Json("alice"));
    EXPECT_EQ(testsupport::read_file(g_world->data / "codex" / "keychain" / "settings-password-v2"), "secret123");

    // The shared top-up dialog loads its payment methods through the Codex host.
    js("(" + d + ".querySelector('[data-action=\"open-topup\"]').click(), true)");
    ASSERT_TRUE(wait_js("!" + d + ".getElementById('topup-form').hidden && " + d +
                        ".querySelectorAll('#topup-methods .topup-method').length === 1"));
    ASSERT_TRUE(wait_js(d + ".getElementById('topup-payable').textContent !== '计算中…' && " + d +
                        ".getElementById('topup-payable').textContent !== '--'"));
    js("(" + d + ".querySelector('#topup-backdrop .modal-close').click(), true)");

    // Import the eight routes.
    js("(" + d + ".getElementById('step-import-api').click(), true)");
    ASSERT_TRUE(wait_js(d + ".querySelectorAll('.route-option').length === 8 && !" + d +
                        ".getElementById('step-import-api').disabled"))
        << js(d + ".getElementById('log').textContent");

    // Choose the second route: Codex's files are written for it.
    const Json option = js("(function(o){ return {id: o.dataset.route, name: o.textContent}; })(" + d +
                           ".querySelectorAll('.route-option')[1])");
    js("(" + d + ".getElementById('route-select-btn').click(), true)");
    js("(" + d + ".querySelectorAll('.route-option')[1].click(), true)");
    ASSERT_TRUE(wait_js(d + ".querySelector('.route-option.active') && " + d +
                        ".querySelector('.route-option.active').dataset.route === " + option["id"].dump()))
        << js(d + ".getElementById('log').textContent");

    const fs::path codex_home = g_world->data / "codex" / "home" / ".codex";
    const std::string config = testsupport::read_file(codex_home / "config.toml");
    const std::string auth = testsupport::read_file(codex_home / "auth.json");
    EXPECT_NE(config.find(g_world->relay.base_url()), std::string::npos) << config;
    EXPECT_NE(config.find("model-x"), std::string::npos) << config;
    EXPECT_NE(auth.find("sk-"), std::string::npos) << auth;
    EXPECT_EQ(js(d + ".getElementById('route-select-label').textContent"),
              js(d + ".querySelector('.route-option.active .route-option-name').textContent"));
}

}  // namespace
