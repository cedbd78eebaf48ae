// The program's shell as it starts (real setup step, module hosts and embedded pages) in a real
// web view under Xvfb, against the fake relay server: what a user does on the pages reaches the
// relay, and what the relay answers reaches every page.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/assets.hpp"
#include "app/handle_action.hpp"
#include "app/platform_host.hpp"
#include "app/setup.hpp"
#include "app/shell.hpp"
#include "core/files.hpp"
#include "fake_relay.hpp"
#include "platform/material.hpp"
#include "platform/payment_window.hpp"
#include "platform/webview.hpp"
#include "core/runtime.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kModules[] = {"codex", "zcode", "claude"};

// One display, one relay, one shell per test process (the account store is process-wide).
struct World {
    testsupport::XServer x;
    testsupport::TempDir data;
    testsupport::ScopedEnv display{"DISPLAY", x.display()};
    testsupport::ScopedEnv test_mode{"MORVEL_TEST_APPDATA", data.path().string()};
    testsupport::ScopedEnv claude_root{"OSTREL_TEST_APPDATA", (data / "claude").string()};
    testsupport::ScopedEnv home{"HOME", (data / "home").string()};  // the run log's folder
    // Not a loopback host name: the Codex and ZCode hosts refuse payment pages on those.
    testsupport::FakeRelay relay{testsupport::FakeRelay::Options{"127.0.0.2"}};
    app::PlatformWindowHost host;
    app::Shell shell{host, "codex"};
};
World* g_world = nullptr;

core::Result<std::string> eval_in(const std::string& script) {
    // The answer may come after the wait has given up, so it goes to a holder that the callback
    // shares, never to this function's frame.
    auto out = std::make_shared<std::optional<core::Result<std::string>>>();
    platform::evaluate_script_for_result("main", script, [out](core::Result<std::string> r) { *out = std::move(r); });
    platform::pump_main_loop([&] { return out->has_value(); }, 10s);
    if (!*out) return core::fail("evaluation timed out");
    return std::move(**out);
}

Json js(const std::string& script) {
    auto r = eval_in("JSON.stringify((function(){ return " + script + "; })())");
    if (!r) return Json("error: " + r.error());
    Json outer = Json::parse(*r, nullptr, false);
    if (!outer.is_string()) return Json();
    return Json::parse(outer.get<std::string>(), nullptr, false);
}

void pump_for(std::chrono::milliseconds d) { platform::pump_main_loop([] { return false; }, d); }

bool wait_js(const std::string& condition, std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (js("!!(" + condition + ")") == Json(true)) return true;
        pump_for(30ms);
    }
    return false;
}

std::string doc(const std::string& module) {
    return "window.__morvelFrames['" + module + "'].contentWindow.document";
}
std::string text_of(const std::string& module, const std::string& id) {
    return doc(module) + ".getElementById('" + id + "').textContent";
}
// Clicks an element of a module page as the user would (a real click event on it).
void click(const std::string& module, const std::string& selector) {
    ASSERT_EQ(js("(" + doc(module) + ".querySelector(" + Json(selector).dump() + ").click(), true)"), Json(true))
        << selector;
}
void fill(const std::string& module, const std::string& id, const std::string& value) {
    ASSERT_EQ(js("(function(){ var e = " + doc(module) + ".getElementById('" + id + "'); e.value = " +
                 Json(value).dump() + "; e.dispatchEvent(new Event('input', {bubbles: true})); return true; })()"),
              Json(true));
}

class PagesEndToEnd : public ::testing::Test {
protected:
    // The runtime's tasks end first; then the world goes with its X server and relay, which would
    // otherwise outlive the test process.
    static void TearDownTestSuite() {
        core::stop_runtime();
        delete g_world;
        g_world = nullptr;
    }
    static void sign_in_on_claude() {
        ASSERT_TRUE(g_world->shell.select_module("claude").ok());
        ASSERT_TRUE(wait_js("document.querySelector('iframe.active').dataset.profile === 'claude'"));
        click("claude", "#login-toggle-btn");
        ASSERT_TRUE(wait_js(doc("claude") + ".getElementById('login-backdrop').classList.contains('open')"));
        fill("claude", "username", " alice ");
        fill("claude", "password", "secret123");
        click("claude", "#login-submit-btn");
    }
    static void expect_signed_in_everywhere() {
        for (const char* m : kModules) {
            EXPECT_TRUE(wait_js(text_of(m, "balance-value") + " === '$12.5'"))
                << m << ": " << js(text_of(m, "log")) << js(text_of(m, "toast-stack"))
                << js("window.__morvelFrames['" + std::string(m) + "'].contentWindow.__got");
            EXPECT_EQ(js(text_of(m, "user-value")), Json("alice")) << m;
            EXPECT_EQ(js(doc(m) + ".getElementById('login-toggle-btn').dataset.action"), Json("logout")) << m;
        }
    }

    static void SetUpTestSuite() {
        g_world = new World();  // the runtime's tasks refer to it: it goes only once they have ended
        g_world->relay.seed(Json::parse(R"({"users":[{"username":"alice","password":"secret123",
            "email":"a@example.test","display_name":"Alice","quota":6250000,"used_quota":0}]})"));
        // The module sides' settings name the relay, so their pages offer that address.
        for (const char* m : {"zcode", "claude"})
            ASSERT_TRUE(core::write_atomic(g_world->data / m / "settings.json",
                                           Json{{"baseUrl", g_world->relay.base_url()}, {"username", ""}}.dump(2))
                            .ok());
        ASSERT_TRUE(platform::init_ui().ok());
        platform::register_app_scheme([](std::string_view path) -> std::optional<platform::SchemeFile> {
            auto asset = app::assets::find(path);
            if (!asset) return std::nullopt;
            return platform::SchemeFile{asset->bytes, asset->mime};
        });
        app::Shell& shell = g_world->shell;
        platform::set_page_request_handler([&shell](const platform::PageCaller& caller, std::string command,
                                                    std::string args, std::uint64_t reply) {
            app::invoke_handler(shell, app::Caller{caller.window_label, caller.url}, command, args, reply);
        });
        auto ready = app::setup_app(shell, app::product_extensions());
        ASSERT_TRUE(ready.ok()) << ready.error();
        // Every page has started: its host answered "ui-ready" up to its closing status or log line.
        for (const char* m : kModules)
            ASSERT_TRUE(wait_js("(" + text_of(m, "log") + " + (" + doc(m) + ".getElementById('codex-pill') || {}).textContent).indexOf('就绪') >= 0"))
                << m;
        ASSERT_TRUE(wait_js("document.querySelector('iframe.active').dataset.profile === 'codex'"));
        // Every host message a page receives from here on, for the failure reports.
        for (const char* m : kModules)
            js("(function(w){ w.__got = []; w.chrome.webview.addEventListener('message', function(e){ w.__got.push(e.data); }); return true; })(window.__morvelFrames['" + std::string(m) + "'].contentWindow)");
    }
};

// A payment host that cannot be reached: the window shows the program's own Chinese page, not
// the engine's English error page.
TEST_F(PagesEndToEnd, APaymentHostThatCannotBeReachedShowsAChinesePage) {
    const std::string url = "http://127.0.0.1:" + std::to_string(testsupport::free_port()) + "/pay";
    platform::PaymentWindowSpec spec;
    spec.page = "zcode/payment.html";
    spec.title = "Tamblin 安全支付";
    spec.init_script = "window.__MORVEL_PAYMENT__ = " + Json{{"url", url}, {"fields", {{"a", "1"}}}}.dump() + ";";
    ASSERT_TRUE(platform::open_payment_window(spec).ok());
    EXPECT_TRUE(testsupport::wait_until(
        [] {
            pump_for(30ms);
            return platform::payment_window_title() == std::optional<std::string>("无法打开付款页面");
        },
        15s))
        << platform::payment_window_title().value_or("no payment window") << " "
        << platform::payment_window_uri().value_or("");
    platform::close_payment_window();
}

TEST_F(PagesEndToEnd, SignInOnOnePageShowsTheBalanceOnAllThreeAndSignOutClearsThem) {
    const std::string base = g_world->relay.base_url();
    // The Claude page signs in at the address its host's settings name (the relay); its host
    // refreshes the balance before it answers, and the shell then sends it to every page.
    sign_in_on_claude();
    expect_signed_in_everywhere();
    EXPECT_FALSE(js(doc("claude") + ".getElementById('login-backdrop').classList.contains('open')").get<bool>());
    EXPECT_EQ(Json::parse(testsupport::read_file(g_world->data / "claude/settings.json")),
              Json::parse(R"({"baseUrl":")" + base + R"(","username":"alice"})"));

    // A top-up from the ZCode page: the payment window opens and posts the order's form to the
    // relay's payment page.
    ASSERT_TRUE(g_world->shell.select_module("zcode").ok());
    click("zcode", "[data-action='open-topup']");
    ASSERT_TRUE(wait_js(doc("zcode") + ".querySelectorAll('#topup-methods .topup-method').length === 2"));
    fill("zcode", "topup-amount", "20");
    ASSERT_TRUE(wait_js("/^[0-9.]+$/.test(" + text_of("zcode", "topup-payable") + ")"))
        << js(text_of("zcode", "topup-payable"));
    click("zcode", "#topup-submit-btn");
    ASSERT_TRUE(wait_js("!" + doc("zcode") + ".getElementById('topup-backdrop').classList.contains('open')"));
    EXPECT_TRUE(wait_js(doc("zcode") + ".querySelector('#toast-stack .toast') && " + text_of("zcode", "toast-stack") +
                        ".indexOf('付款页面已打开') >= 0"));
    // The payment page posted the order to the relay's payment page, which credits the account.
    ASSERT_TRUE(testsupport::wait_until(
        [] {
            pump_for(30ms);
            auto uri = platform::payment_window_uri();
            return uri && uri->find("/__fake/pay") != std::string::npos;
        },
        15s))
        << platform::payment_window_uri().value_or("no payment window");
    click("zcode", "#refresh-balance-btn");
    EXPECT_TRUE(wait_js(text_of("zcode", "balance-value") + " === '$32.5'")) << js(text_of("zcode", "balance-value"));
    EXPECT_TRUE(platform::payment_window_open());

    // A second payment while that window is open replaces it and is paid too.
    click("zcode", "[data-action='open-topup']");
    ASSERT_TRUE(wait_js(doc("zcode") + ".querySelectorAll('#topup-methods .topup-method').length === 2"));
    click("zcode", "#topup-presets .topup-preset[data-amount='10']");
    ASSERT_TRUE(wait_js("/^[0-9.]+$/.test(" + text_of("zcode", "topup-payable") + ")"));
    click("zcode", "#topup-submit-btn");
    // The window shows the same page after either payment, so ask the relay until it has the credit.
    EXPECT_TRUE(testsupport::wait_until(
        [] {
            click("zcode", "#refresh-balance-btn");
            pump_for(300ms);
            return js(text_of("zcode", "balance-value")) == Json("$42.5");
        },
        15s))
        << js(text_of("zcode", "balance-value"));
    EXPECT_TRUE(platform::payment_window_open());
    // The replaced window is gone: the main window and one payment window hold web views.
    EXPECT_EQ(platform::web_window_count(), 2u);

    // Signing out on the ZCode page signs every page out.
    click("zcode", "#login-toggle-btn");
    for (const char* m : kModules) {
        EXPECT_TRUE(wait_js(text_of(m, "user-value") + " === '未登录'")) << m;
        EXPECT_EQ(js(text_of(m, "balance-value")), Json("$--")) << m;
        EXPECT_EQ(js(doc(m) + ".getElementById('login-toggle-btn').dataset.action"), Json("open-login")) << m;
    }
    platform::close_payment_window();
    EXPECT_EQ(platform::web_window_count(), 1u);
}

TEST_F(PagesEndToEnd, AfterTheContentProcessDiesThePagesComeBackSignedInInTheSameWindow) {
    sign_in_on_claude();
    expect_signed_in_everywhere();
    EXPECT_EQ(platform::morvel_material_status("main"), platform::kMaterialComplete);

    const std::int32_t before = platform::morvel_web_content_pid("main");
    ASSERT_GT(before, 1);
    ASSERT_EQ(kill(before, SIGKILL), 0);
    // The pages are gone with their process; the reloaded ones start signed out and are filled
    // from the hosts' state when they report ready.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            pump_for(20ms);
            auto pid = platform::morvel_web_content_pid("main");
            return pid > 1 && pid != before;
        },
        15s));
    expect_signed_in_everywhere();
    EXPECT_TRUE(wait_js("document.querySelector('iframe.active').dataset.profile === 'claude'"));
    EXPECT_EQ(g_world->shell.state().visible_module(), "claude");
    EXPECT_EQ(platform::window_is_visible("main"), std::optional<bool>(true));
    EXPECT_EQ(platform::morvel_material_status("main"), platform::kMaterialComplete);
    const std::string log = testsupport::read_file(
        g_world->data / "home/Library/Application Support/top.quenvar.morvelpro/运行记录.log");
    EXPECT_TRUE(log.ends_with(" WKWebView content process terminated; reloading saved account UI\n")) << log;
}

}  // namespace
