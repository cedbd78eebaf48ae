// The shell in a real web view under Xvfb: the embedded shell page and page bridge with small
// module pages, the page API, the host's checks and the order of host messages as the pages
// see them.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/assets.hpp"
#include "app/handle_action.hpp"
#include "app/platform_host.hpp"
#include "app/setup.hpp"
#include "app/shell.hpp"
#include "platform/material.hpp"
#include "platform/webview.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "test_support.hpp"
#include "x11_probe.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// Deadlines for a machine busy with other tests (CI runs them all at once): the web view's start
// with its pages, and one page-side change.
constexpr auto kLoad = 45s;
constexpr auto kChange = 20s;

// A module page that records every host message it receives and reports ready on load.
std::string module_page() {
    return R"(<!doctype html><html><head><meta charset="utf-8"><script src="../bridge.js"></script></head>
<body><div class="titlebar" id="bar"><span id="label">title</span><button id="close">x</button></div><script>
window.__got = [];
if (window.chrome && window.chrome.webview) {
  window.chrome.webview.addEventListener('message', function (e) { window.__got.push(e.data); });
  window.chrome.webview.postMessage({ action: 'ui-ready' });
}
</script></body></html>)";
}

struct Recorder {
    std::mutex mutex;
    std::vector<Json> calls;  // payloads as the dispatchers saw them
    std::vector<Json> with_action(const std::string& action) {
        std::lock_guard lock(mutex);
        std::vector<Json> out;
        for (auto& c : calls)
            if (c.value("action", "") == action) out.push_back(c);
        return out;
    }
};

// One display, one web view and one shell per test process.
struct World {
    testsupport::XServer x;
    testsupport::TempDir data;
    testsupport::ScopedEnv display{"DISPLAY", x.display()};
    testsupport::ScopedEnv test_mode{"MORVEL_TEST_APPDATA", data.path().string()};
    testsupport::ScopedEnv home{"HOME", (data / "home").string()};  // the run log's folder
    app::PlatformWindowHost host;
    app::Shell shell{host, "codex"};
    Recorder recorder;
};
World* g_world = nullptr;
bool g_world_ready = false;

core::Result<std::string> eval_in(const std::string& label, const std::string& script) {
    // The answer may come after the wait has given up, so it goes to a holder that the callback
    // shares, never to this function's frame.
    auto out = std::make_shared<std::optional<core::Result<std::string>>>();
    platform::evaluate_script_for_result(label, script, [out](core::Result<std::string> r) { *out = std::move(r); });
    platform::pump_main_loop([&] { return out->has_value(); }, kChange);
    if (!*out) return core::fail("evaluation timed out");
    return std::move(**out);
}

// The value of a script in the main window, as JSON.
Json js(const std::string& script, const std::string& label = "main") {
    auto r = eval_in(label, "JSON.stringify((function(){ return " + script + "; })())");
    if (!r) return Json("error: " + r.error());
    Json outer = Json::parse(*r, nullptr, false);
    if (!outer.is_string()) return Json();
    return Json::parse(outer.get<std::string>(), nullptr, false);
}

std::string frame(const std::string& module) { return "window.__morvelFrames['" + module + "'].contentWindow"; }

bool wait_js(const std::string& condition, std::chrono::milliseconds limit = kChange) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (js("!!(" + condition + ")") == Json(true)) return true;
        platform::pump_main_loop([] { return false; }, 20ms);
    }
    return false;
}

void pump_for(std::chrono::milliseconds d) { platform::pump_main_loop([] { return false; }, d); }

class WebViewShell : public ::testing::Test {
protected:
    // Built by the first test's SetUp rather than in SetUpTestSuite, whose failures the test
    // runner reports as skipped tests: a shell that cannot start must fail the test.
    static void start_world() {
        g_world = new World();  // the runtime's tasks refer to it: it goes only once they have ended
        ASSERT_TRUE(platform::init_ui().ok());
        platform::register_app_scheme([](std::string_view path) -> std::optional<platform::SchemeFile> {
            for (const char* m : {"codex", "zcode", "claude"})
                if (path == "/" + std::string(m) + "/index.html")
                    return platform::SchemeFile{module_page(), "text/html; charset=utf-8"};
            auto asset = app::assets::find(path);  // the real shell page and bridge
            if (!asset) return std::nullopt;
            return platform::SchemeFile{asset->bytes, asset->mime};
        });
        app::Shell& shell = g_world->shell;
        platform::set_page_request_handler([&shell](const platform::PageCaller& caller, std::string command,
                                                    std::string args, std::uint64_t reply) {
            app::invoke_handler(shell, app::Caller{caller.window_label, caller.url}, command, args, reply);
        });

        app::AppExtensions ext;
        ext.install_material = [](app::Shell&, const std::string& label) {
            return platform::morvel_install_material(label);
        };
        for (const char* module : {"codex", "zcode", "claude"}) {
            ext.modules.push_back({module, [module](app::Shell&, const std::filesystem::path& dir)
                                               -> core::Result<app::ModuleDispatcher> {
                                       if (!std::filesystem::is_directory(dir)) return core::fail("no data folder");
                                       app::ModuleDispatcher d;
                                       d.module = module;
                                       d.dispatch = [](const app::ActionCall& call) -> core::Status {
                                           {
                                               std::lock_guard lock(g_world->recorder.mutex);
                                               g_world->recorder.calls.push_back(call.payload);
                                           }
                                           std::string action = call.payload.value("action", "");
                                           if (action == "ui-ready") return {};
                                           Json log;
                                           log["type"] = "log";
                                           log["action"] = action;
                                           (void)call.emit(log);
                                           if (action == "import-api") return core::fail("导入失败：没有可用的令牌。");
                                           if (action == "start-codex") {
                                               // As the Codex and Claude dispatchers do: their own toast
                                               // first, then the failed call with the same text.
                                               Json toast;
                                               toast["type"] = "toast";
                                               toast["message"] = "启动失败：找不到程序。";
                                               toast["error"] = true;
                                               (void)call.emit(toast);
                                               return core::fail("启动失败：找不到程序。");
                                           }
                                           return {};
                                       };
                                       return d;
                                   }});
        }
        auto ready = app::setup_app(shell, ext);
        ASSERT_TRUE(ready.ok()) << ready.error();
        for (const char* m : {"codex", "zcode", "claude"})
            EXPECT_TRUE(std::filesystem::is_directory(g_world->data / m)) << m;
        // Every module page loads, reports ready, and the shell page shows the selected one.
        ASSERT_TRUE(testsupport::wait_until(
            [] {
                pump_for(20ms);
                return g_world->recorder.with_action("ui-ready").size() == 3;
            },
            kLoad));
        ASSERT_TRUE(wait_js("document.querySelectorAll('iframe.active').length === 1"));
        g_world_ready = true;
    }

    // Every test starts on the Codex page.
    // The runtime's tasks end first; then the world goes with its X server, which would otherwise
    // outlive the test process.
    static void TearDownTestSuite() {
        core::stop_runtime();
        delete g_world;
        g_world = nullptr;
        g_world_ready = false;
    }

    void SetUp() override {
        if (!g_world) start_world();
        ASSERT_TRUE(g_world_ready) << "the shell did not start";
        ASSERT_TRUE(g_world->shell.select_module("codex").ok());
        ASSERT_TRUE(wait_js("document.querySelector('iframe.active').dataset.profile === 'codex' && "
                            "document.querySelectorAll('iframe.active').length === 1"));
    }

    // Sends an action from a module frame; `__done` is set once the bridge's promise settled.
    void send(const std::string& module, const Json& action) {
        ASSERT_EQ(js("(" + frame(module) + ".__done = false, " + frame(module) + ".chrome.webview.postMessage(" +
                     action.dump() + ").then(function () { " + frame(module) + ".__done = true; }), true)"),
                  Json(true));
        ASSERT_TRUE(wait_js(frame(module) + ".__done === true"));
    }
    Json got(const std::string& module) { return js(frame(module) + ".__got"); }
    void clear_got() {
        for (const char* m : {"codex", "zcode", "claude"}) js(frame(m) + ".__got.length = 0");
    }
};

TEST_F(WebViewShell, OnlyTheSelectedReadyModuleIsShownAndTheChannelStaysHidden) {
    EXPECT_EQ(js("document.querySelector('iframe.active').dataset.profile"), "codex");
    EXPECT_EQ(js("window.__morvelFrames.zcode.inert"), Json(true));
    EXPECT_EQ(js("window.__morvelFrames.codex.getAttribute('aria-hidden')"), "false");
    EXPECT_EQ(platform::window_is_visible("main"), std::optional<bool>(true));
    EXPECT_EQ(js("window.__morvelEval('zcode', 'location.pathname')"), "/zcode/index.html");
    // The request channel exists in no page's own world, neither the top page nor a frame.
    for (const std::string& where : {std::string("window"), frame("codex")})
        EXPECT_EQ(js("typeof ((" + where + ".webkit || {}).messageHandlers || {}).morvel"), "undefined") << where;
    // An unknown command is answered with a text instead of leaving the promise waiting.
    js("(window.__MORVEL_HOST__.invoke('plugin:fs|read', {}).then(function () { window.__r = 'resolved'; },"
       " function (e) { window.__r = e; }), true)");
    ASSERT_TRUE(wait_js("window.__r !== undefined"));
    EXPECT_EQ(js("window.__r"), "不支持的命令。");
}

// The window is frameless: the bridge marks every module page so, and the pages then show their
// own window buttons (ZCode's too, whose design otherwise leaves them to native ones).
TEST_F(WebViewShell, TheBridgeTellsEveryModulePageThatTheWindowHasNoNativeButtons) {
    for (const std::string module : {"codex", "zcode", "claude"})
        EXPECT_EQ(js(frame(module) + ".document.documentElement.getAttribute('data-window-buttons')"), "page")
            << module;
}

TEST_F(WebViewShell, ActionsAreCheckedRoutedAndAnsweredInOrder) {
    clear_got();
    // A page cannot pose as another module: the bridge sets the sender.
    Json import = {{"action", "import-api"}, {"sourceProfile", "claude"}};
    send("codex", import);
    auto routed = g_world->recorder.with_action("import-api");
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_EQ(routed[0]["sourceProfile"], "codex");

    Json codex = got("codex");
    ASSERT_TRUE(codex.is_array()) << codex.dump();
    std::vector<std::string> types;
    for (auto& m : codex) types.push_back(m.value("type", "?") + (m.contains("busy") ? (m["busy"] == true ? "+" : "-") : ""));
    EXPECT_EQ(types, (std::vector<std::string>{"launcher-operation+", "log", "launcher-operation-", "balance",
                                              "runtime-state", "toast"}));
    EXPECT_EQ(codex.back().dump(),
              R"({"type":"toast","error":true,"message":"导入失败：没有可用的令牌。","text":"导入失败：没有可用的令牌。"})");
    EXPECT_EQ(codex[4].dump(), R"({"type":"runtime-state","running":false,"completed":true})");
    // The other pages only get the balance, on their own event.
    for (const char* m : {"zcode", "claude"}) {
        Json other = got(m);
        ASSERT_EQ(other.size(), 1u) << m << " " << other.dump();
        EXPECT_EQ(other[0].dump(), codex[3].dump());
    }

    // A hidden module page's actions are ignored (and answered).
    clear_got();
    send("zcode", {{"action", "refresh"}});
    EXPECT_TRUE(g_world->recorder.with_action("refresh").empty());
    EXPECT_EQ(got("zcode"), Json::array());
}

// A page's action reaches its module with the members in the page's order (the self-test writes
// some payloads as received); one nested past the readers' limit does not parse, and the page is
// told so.
TEST_F(WebViewShell, PayloadsKeepTheirOrderAndTooDeepOnesAreRefused) {
    const std::string deepest = testsupport::nested_arrays(core::kJsonMaxDepth - 3);  // under args.payload.deep
    send("codex", Json::parse(R"({"action":"keep-order","zeta":1,"alpha":{"y":1,"b":2},"deep":)" + deepest + "}"));
    auto routed = g_world->recorder.with_action("keep-order");
    ASSERT_EQ(routed.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : routed[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"action", "zeta", "alpha", "deep", "sourceProfile"}));
    EXPECT_EQ(routed[0]["alpha"].dump(), R"({"y":1,"b":2})");
    EXPECT_TRUE(routed[0]["deep"].dump() == deepest) << "the payload at the limit arrives whole";

    const std::string deeper = testsupport::nested_arrays(core::kJsonMaxDepth - 2);
    js("(" + frame("codex") + ".chrome.webview.postMessage({ action: 'too-deep', deep: " + deeper + " }), true)");
    ASSERT_TRUE(wait_js(frame("codex") + ".__got.some(function (m) { return m.type === 'toast'; })"));
    Json toast;
    for (const auto& m : got("codex"))
        if (m.value("type", "") == "toast") toast = m;
    EXPECT_EQ(toast.value("message", ""), "无效的请求。");
    EXPECT_TRUE(g_world->recorder.with_action("too-deep").empty());
}

// A module that shows its failure and then fails the call with the same text: the page shows it
// once; a failure no module showed still becomes the bridge's toast.
TEST_F(WebViewShell, AFailureIsShownOnce) {
    clear_got();
    send("codex", {{"action", "start-codex"}});
    send("codex", {{"action", "import-api"}});
    std::vector<std::string> toasts;
    for (const auto& m : got("codex"))
        if (m.value("type", "") == "toast") toasts.push_back(m.value("message", ""));
    EXPECT_EQ(toasts, (std::vector<std::string>{"启动失败：找不到程序。", "导入失败：没有可用的令牌。"}));
}

// Messages handed over together (the periodic runtime report) reach each page as separate
// messages on its own event, in order with the messages emitted one by one around them.
TEST_F(WebViewShell, MessagesHandedOverTogetherArriveInOrder) {
    clear_got();
    auto numbered = [](const std::string& type, int n) {
        Json m;
        m["type"] = type;
        m["n"] = n;
        return m;
    };
    app::HostBus& bus = g_world->shell.bus();
    ASSERT_TRUE(bus.emit("codex", numbered("before", 0)).ok());
    ASSERT_TRUE(bus.emit_each({"codex", "zcode", "claude", "codex"},
                              {numbered("together", 1), numbered("together", 2), numbered("together", 3),
                               numbered("together", 4)})
                    .ok());
    ASSERT_TRUE(bus.emit("claude", numbered("after", 5)).ok());
    ASSERT_TRUE(wait_js(frame("claude") + ".__got.length === 2"));
    EXPECT_EQ(got("codex").dump(),
              R"([{"type":"before","n":0},{"type":"together","n":1},{"type":"together","n":4}])");
    EXPECT_EQ(got("zcode").dump(), R"([{"type":"together","n":2}])");
    EXPECT_EQ(got("claude").dump(), R"([{"type":"together","n":3},{"type":"after","n":5}])");
}

TEST_F(WebViewShell, SwitchingShowsTheModuleAndRemembersItOutsideTestMode) {
    testsupport::TempDir home;
    {
        testsupport::ScopedEnv normal("MORVEL_TEST_APPDATA", std::nullopt);
        testsupport::ScopedEnv home_env("HOME", home.path().string());
        send("codex", {{"action", "switch-software"}, {"software", "claude"}});
        EXPECT_EQ(g_world->shell.state().visible_module(), "claude");
        EXPECT_EQ(testsupport::read_file(home / "Library/Application Support/top.quenvar.morvelpro/window.json"),
                  R"({"software":"claude"})");
    }
    ASSERT_TRUE(wait_js("document.querySelector('iframe.active').dataset.profile === 'claude' && "
                        "document.querySelectorAll('iframe.active').length === 1"));
    EXPECT_EQ(js("window.__morvelFrames.codex.inert"), Json(true));
    EXPECT_EQ(js("window.__morvelFrames.claude.inert"), Json(false));

    // Two selections within one animation frame: only the newer one finishes, so the frame it
    // shows never loses its "active" class to the older one's second step.
    js("(function () {"
       "  var f = window.__morvelFrames.zcode; window.__classes = [];"
       "  new MutationObserver(function () { window.__classes.push(f.className); })"
       "    .observe(f, { attributes: true, attributeFilter: ['class'] });"
       "  window.__morvelSelect('codex'); window.__morvelSelect('zcode'); return true; })()");
    ASSERT_TRUE(wait_js("document.querySelectorAll('iframe.active').length === 1 && "
                        "document.querySelector('iframe.active').dataset.profile === 'zcode'"));
    pump_for(200ms);
    EXPECT_EQ(js("window.__classes"), Json::parse(R"(["module-frame active"])"));
    EXPECT_EQ(js("window.__morvelFrames.codex.inert"), Json(true));
    js("(window.__morvelSelect('claude'), true)");  // back to what the host has selected
    ASSERT_TRUE(wait_js("document.querySelector('iframe.active').dataset.profile === 'claude' && "
                        "document.querySelectorAll('iframe.active').length === 1"));

    // An unknown module is refused and changes nothing.
    clear_got();
    send("claude", {{"action", "switch-software"}, {"software", "other"}});
    EXPECT_EQ(got("claude").back().value("message", ""), "无法切换到该软件。");
    EXPECT_EQ(js("document.querySelector('iframe.active').dataset.profile"), "claude");
}

TEST_F(WebViewShell, BridgeDragsFromTheTitleBarAndRejectsMalformedMessages) {
    auto press = [&](const std::string& id) {
        js("(" + frame("codex") + ".document.getElementById('" + id + "').dispatchEvent(new " + frame("codex") +
           ".MouseEvent('mousedown', { button: 0, bubbles: true })), true)");
    };
    press("label");
    press("close");  // a button inside the title bar is no drag handle
    EXPECT_TRUE(testsupport::wait_until(
        [] {
            pump_for(20ms);
            return g_world->recorder.with_action("drag-window").size() == 1;
        },
        kChange));
    pump_for(300ms);
    EXPECT_EQ(g_world->recorder.with_action("drag-window").size(), 1u);

    EXPECT_EQ(js("(function () { try { " + frame("codex") + ".chrome.webview.postMessage('{'); return 'sent'; }"
                 " catch (e) { return e.name; } })()"),
              "SyntaxError");
    // The bridge object cannot be altered by the page.
    EXPECT_EQ(js("Object.isFrozen(" + frame("codex") + ".chrome.webview) && " + frame("codex") +
                 ".ostrelBridge === " + frame("codex") + ".chrome.webview"),
              Json(true));
}

TEST_F(WebViewShell, TheShellPageShowsTheRequestedModuleOnlyOnceItIsReady) {
    // A second shell page whose pages' requests the host refuses (not the main window), so only
    // this test marks modules ready.
    platform::WebWindowOptions second;
    second.label = "second";
    second.url = "index.html?profile=zcode";
    ASSERT_TRUE(platform::create_web_window(second).ok());
    auto active = [&] {
        return js("Array.from(document.querySelectorAll('iframe.active')).map(function (f) { return f.dataset.profile; })",
                  "second");
    };
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            pump_for(20ms);
            return js("window.__morvelFrames.zcode.contentWindow.document.readyState", "second") == "complete";
        },
        kLoad));
    EXPECT_EQ(active(), Json::array());
    js("(window.__morvelReady('codex'), window.__morvelSelect('other'), true)", "second");
    pump_for(100ms);
    EXPECT_EQ(active(), Json::array());  // a ready Codex page stays hidden
    js("(window.__morvelReady('zcode'), true)", "second");
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            pump_for(20ms);
            return js("window.__morvelFrames.codex.inert", "second") == Json(true) &&
                   active() == Json::parse(R"(["zcode"])");
        },
        kChange));
    platform::destroy_web_window("second");
}

// Accepts connections on a loopback port and counts them.
class CountingListener {
public:
    CountingListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 8);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) > 0) {
                    int c = accept(fd_, nullptr, nullptr);
                    if (c >= 0) {
                        ++count_;
                        close(c);
                    }
                }
            }
        });
    }
    ~CountingListener() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    int count() const { return count_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> count_{0};
    std::thread thread_;
};

TEST_F(WebViewShell, OutsidePagesAndOtherWindowsCannotAct) {
    // No frame of the main window may load an outside page.
    CountingListener outside;
    std::string url = "http://127.0.0.1:" + std::to_string(outside.port()) + "/";
    js("(" + frame("zcode") + ".location.href = '" + url + "', true)");
    js("(function () { var f = document.createElement('iframe'); f.src = '" + url +
       "'; document.body.appendChild(f); return true; })()");
    pump_for(1500ms);
    EXPECT_EQ(outside.count(), 0);
    EXPECT_EQ(js(frame("zcode") + ".location.pathname"), "/zcode/index.html");

    // A page in another window reaches the host only to be refused.
    platform::WebWindowOptions other;
    other.label = "payment";
    other.url = "codex/index.html";
    ASSERT_TRUE(platform::create_web_window(other).ok());
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            pump_for(20ms);
            auto v = js("window.__got", "payment");
            return v.is_array() && v.size() == 1;
        },
        kLoad));
    EXPECT_EQ(js("window.__got[0].message", "payment"), "此窗口不能执行本地操作。");
    platform::destroy_web_window("payment");

    // A window opened without the page API: the bridge is not installed at all.
    platform::WebWindowOptions bare;
    bare.label = "bare";
    bare.url = "zcode/index.html";
    bare.page_api = false;
    ASSERT_TRUE(platform::create_web_window(bare).ok());
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            pump_for(20ms);
            return js("document.readyState", "bare") == "complete";
        },
        kLoad));
    EXPECT_EQ(js("[typeof window.__MORVEL_HOST__, typeof (window.chrome || {}).webview]", "bare"),
              Json::parse(R"(["undefined","undefined"])"));
    platform::destroy_web_window("bare");

}

TEST_F(WebViewShell, TheMaterialIsCompleteAndStaysSoThroughAResize) {
    // Complete once the shell page has reported its first module page on screen (until then the
    // window's shape is empty).
    EXPECT_TRUE(testsupport::wait_until(
        [] {
            pump_for(20ms);
            return platform::morvel_material_status("main") == platform::kMaterialComplete;
        },
        kChange))
        << platform::morvel_material_status("main");
    EXPECT_EQ(platform::morvel_material_status("nowhere"), 0u);
    x11probe::Probe probe(g_world->x.display());
    const auto window = probe.find("Morvel Pro");
    ASSERT_NE(window, 0u);
    for (auto [w, h] : {std::pair{760, 640}, std::pair{360, 520}, std::pair{460, 640}}) {
        probe.resize(window, w, h);
        EXPECT_TRUE(testsupport::wait_until(
            [&] {
                pump_for(20ms);
                auto box = probe.geometry(window);
                return box && box->width == w && box->height == h &&
                       platform::morvel_material_status("main") == platform::kMaterialComplete;
            },
            kChange))
            << w << " x " << h << ": " << platform::morvel_material_status("main");
    }
    // These module pages draw no background: the material's dark fill shows through them (no
    // black), and outside the outline the desktop (the bare server's black root) shows.
    auto box = probe.geometry(window);
    ASSERT_TRUE(box.has_value());
    auto dark_grey = [](std::optional<std::uint32_t> p) {
        if (!p) return false;
        const int r = (*p >> 16) & 0xff, g = (*p >> 8) & 0xff, b = *p & 0xff;
        return r >= 0x20 && r <= 0x40 && g >= 0x20 && g <= 0x40 && b >= 0x20 && b <= 0x40;
    };
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            pump_for(20ms);
            return dark_grey(probe.screen_pixel(box->x + 230, box->y + 400)) &&
                   dark_grey(probe.screen_pixel(box->x + 20, box->y + 620));
        },
        kChange));
    EXPECT_EQ(probe.screen_pixel(box->x + 1, box->y + 639), std::optional<std::uint32_t>(0));

    // A window without the material has a transparent web view and nothing else of it.
    platform::WebWindowOptions plain;
    plain.label = "plain";
    plain.url = "zcode/index.html";
    plain.page_api = false;
    ASSERT_TRUE(platform::create_web_window(plain).ok());
    ASSERT_TRUE(platform::window_show("plain"));
    pump_for(200ms);
    const unsigned bits = platform::morvel_material_status("plain");
    EXPECT_EQ(bits & (platform::kMaterialFill | platform::kMaterialShape | platform::kMaterialShapeOutline), 0u) << bits;
    EXPECT_NE(bits & platform::kMaterialClearWebView, 0u) << bits;
    platform::destroy_web_window("plain");
}

// A window whose page never reports a module page on screen (here a module page alone, without
// the shell page) stays out of sight only for a while: its outline is set at the latest 10 s
// after it was first shown.
TEST_F(WebViewShell, AWindowWhosePageNeverReportsIsShownAfterAWhile) {
    platform::WebWindowOptions lone;
    lone.label = "lone";
    lone.url = "zcode/index.html";
    lone.page_api = false;
    ASSERT_TRUE(platform::create_web_window(lone).ok());
    ASSERT_TRUE(platform::morvel_install_material("lone").ok());
    ASSERT_TRUE(platform::window_show("lone"));
    const auto shown_at = std::chrono::steady_clock::now();
    constexpr unsigned kOutline = platform::kMaterialShape | platform::kMaterialShapeOutline;
    pump_for(1s);
    EXPECT_EQ(platform::morvel_material_status("lone") & kOutline, 0u);
    EXPECT_TRUE(testsupport::wait_until(
        [] {
            pump_for(20ms);
            return platform::morvel_material_status("lone") == platform::kMaterialComplete;
        },
        kChange))
        << platform::morvel_material_status("lone");
    EXPECT_GE(std::chrono::steady_clock::now() - shown_at, 9s);
    platform::destroy_web_window("lone");
}

std::string process_name(std::int32_t pid) {
    std::string name = testsupport::read_file("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

TEST_F(WebViewShell, TheContentProcessIdIsTheMainWindowsOwnAndOnlyGivenInTestMode) {
    const std::int32_t main_pid = platform::morvel_web_content_pid("main");
    ASSERT_GT(main_pid, 1);
    EXPECT_NE(main_pid, getpid());
    EXPECT_EQ(process_name(main_pid), "WebKitWebProces");

    // Another window has a content process of its own, which is never taken for the main one's.
    platform::WebWindowOptions other;
    other.label = "other";
    other.url = "zcode/index.html";
    other.page_api = false;
    ASSERT_TRUE(platform::create_web_window(other).ok());
    std::int32_t other_pid = 0;
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            pump_for(20ms);
            other_pid = platform::morvel_web_content_pid("other");
            return other_pid > 1;
        },
        kLoad));
    EXPECT_NE(other_pid, main_pid);
    EXPECT_EQ(process_name(other_pid), "WebKitWebProces");
    EXPECT_EQ(platform::morvel_web_content_pid("main"), main_pid);
    platform::destroy_web_window("other");

    testsupport::ScopedEnv normal("MORVEL_TEST_APPDATA", std::nullopt);
    EXPECT_EQ(platform::morvel_web_content_pid("main"), 0);
}

TEST_F(WebViewShell, AKilledContentProcessIsLoggedAndThePagesReloadInTheSameWindow) {
    const auto log_file = g_world->data / "home/Library/Application Support/top.quenvar.morvelpro/运行记录.log";
    const std::string crash_line = " WKWebView content process terminated; reloading saved account UI\n";
    auto crash_lines = [&] {
        std::string log = testsupport::read_file(log_file);
        int n = 0;
        for (auto at = log.find(crash_line); at != std::string::npos; at = log.find(crash_line, at + 1)) ++n;
        return n;
    };
    auto ready_count = [] { return g_world->recorder.with_action("ui-ready").size(); };
    // Runs the main loop until `pred` holds or the limit passes.
    auto pumped_until = [](auto pred, std::chrono::milliseconds limit) {
        return testsupport::wait_until(
            [&] {
                pump_for(10ms);
                return pred();
            },
            limit, 1ms);
    };
    // Waits for a live content process other than `old`, with the time it was first seen.
    auto next_process = [&](std::int32_t old) {
        std::int32_t pid = 0;
        pumped_until(
            [&] {
                pid = platform::morvel_web_content_pid("main");
                return pid > 1 && pid != old;
            },
            kLoad);
        return std::pair{pid, std::chrono::steady_clock::now()};
    };

    // The page shown is the one the host has selected, also after the reload.
    ASSERT_TRUE(g_world->shell.select_module("zcode").ok());
    ASSERT_TRUE(wait_js("document.querySelector('iframe.active').dataset.profile === 'zcode'"));
    const int before_lines = crash_lines();
    const auto before_ready = ready_count();
    const std::int32_t first = platform::morvel_web_content_pid("main");
    ASSERT_GT(first, 1);
    ASSERT_EQ(kill(first, SIGKILL), 0);

    auto [second, second_seen] = next_process(first);
    ASSERT_GT(second, 1) << "no new content process";
    EXPECT_TRUE(pumped_until([&] { return ready_count() == before_ready + 3; }, kLoad));
    EXPECT_EQ(crash_lines(), before_lines + 1);
    std::string log = testsupport::read_file(log_file);
    EXPECT_TRUE(log.ends_with(crash_line)) << log;
    EXPECT_EQ(platform::window_is_visible("main"), std::optional<bool>(true));
    EXPECT_EQ(g_world->shell.state().visible_module(), "zcode");
    EXPECT_TRUE(wait_js("document.querySelector('iframe.active') && "
                        "document.querySelector('iframe.active').dataset.profile === 'zcode' && "
                        "document.querySelectorAll('iframe.active').length === 1"));
    EXPECT_EQ(platform::morvel_material_status("main"), platform::kMaterialComplete);

    // A second death soon after: logged at once, reloaded only 2 s after the first reload.
    ASSERT_EQ(kill(second, SIGKILL), 0);
    EXPECT_TRUE(pumped_until([&] { return crash_lines() == before_lines + 2; }, kChange));
    auto [third, third_seen] = next_process(second);
    ASSERT_GT(third, 1) << "no content process after the second death";
    // The first reload came before its process was first seen, so this bound is below 2 s by
    // the start-up time of a content process at most.
    EXPECT_GE(third_seen - second_seen, 1200ms);
    EXPECT_TRUE(pumped_until([&] { return ready_count() == before_ready + 6; }, kLoad));
    EXPECT_EQ(crash_lines(), before_lines + 2);
}

}  // namespace
