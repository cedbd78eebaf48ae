// Start, attach, restart and stop against a real headless Chromium standing in for Codex: the
// bundle in the test home links to Chromium, the fake `open` starts it on the page fixture, and
// the program's own DevTools client attaches to it over the real protocol.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "account/store.hpp"
#include "codex/app_handle.hpp"
#include "codex/app_state.hpp"
#include "codex/codex_files.hpp"
#include "codex/codex_start.hpp"
#include "codex/vault.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "lines.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using codex::CdpSession;
using codex::Json;
using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/lib/chromium/chromium";

// Marks the page the way the real scripts do, so the mount check can pass.
constexpr const char* kTestScripts =
    "window.__codexLauncherRequest=function(){};"
    "\n;\n"
    "window.__codexLauncherComposerBalance=!!document.querySelector('textarea');"
    "\n;\n"
    "window.__codexLauncherThreadDeleteInstalled=document.querySelectorAll('[data-app-action-sidebar-thread-row]').length===2;";

using cdptest::lines_of;

class ChromiumCodex : public ::testing::Test {
public:
    testsupport::TempDir root;
    testsupport::ScopedEnv appdata{"MORVEL_TEST_APPDATA", root.path().string()};
    testsupport::ScopedEnv tools{"MORVEL_TEST_TOOLS", (root / "tools").string()};
    testsupport::ScopedEnv open_log{"FAKE_OPEN_LOG", (root / "open.log").string()};
    testsupport::ScopedEnv pids{"FAKE_CODEX_PIDS", (root / "codex.pids").string()};
    testsupport::ScopedEnv profile{"FAKE_CODEX_PROFILE", (root / "profile").string()};
    testsupport::ScopedEnv output{"FAKE_CODEX_OUTPUT", (root / "codex.out").string()};
    testsupport::ScopedEnv page{"FAKE_CODEX_URL",
                                "file://" + testsupport::source_path("tests/integration/codex_cdp/fixtures/codex-page.html").string()};
    fs::path bundle = root / "Applications" / "Codex.app";

    std::shared_ptr<codex::AppState> state = std::make_shared<codex::AppState>();
    codex::AppHandle app;
    std::mutex mutex;
    std::vector<std::string> lines;  // "status:<text>", "log/<level>:<text>"
    std::vector<std::uint64_t> monitors;
    std::vector<Json> bridge_calls;
    // Every balance push: the session it went through and whether the page scripts were mounted
    // then (the same check the attach verifies right after its push).
    struct Push {
        std::uint64_t generation;
        bool mounted;
    };
    std::vector<Push> pushes;

    void SetUp() override {
        if (!fs::exists(kChromium)) GTEST_SKIP() << "Chromium is not installed";
        use_open("open");
        fs::create_directories(bundle / "Contents" / "MacOS");
        fs::create_symlink(kChromium, bundle / "Contents" / "MacOS" / "Codex");

        state->data_dir = root / "codex";
        fs::create_directories(state->data_dir);
        state->settings = codex::load_codex_settings(state->settings_file());
        state->account = std::make_shared<account::AccountStore>();
        state->vault.state = codex::load_vault_state();
        state->codex_home = *codex::codex_user_home() / ".codex";
        app.emit = [this](const Json& m) {
            std::lock_guard lock(mutex);
            const std::string type = m.value("type", "");
            if (type == "status") lines.push_back("status:" + m.value("text", ""));
            if (type == "log") lines.push_back("log/" + m.value("level", "") + ":" + m.value("message", ""));
            return core::Status{};
        };

        codex::PageEnhancement e;
        e.page_script = [] { return std::string(kTestScripts); };
        e.push_balance = [this](const codex::AppHandle&, codex::AppState&, const CdpSession& s) -> core::Status {
            auto r = codex::cdp_evaluate(s, std::string("window.__testBalancePushes=(window.__testBalancePushes||0)+1,") +
                                                codex::kCdpMountCheckExpression);
            if (!r) return core::fail(r.error());
            const bool mounted = r->is_object() && r->value("bridge", false) && r->value("balance", false) &&
                                 r->value("threadDelete", false);
            std::lock_guard lock(mutex);
            pushes.push_back({s.generation, mounted});
            return {};
        };
        e.start_monitor = [this](const codex::AppHandle&, std::shared_ptr<codex::AppState>, const CdpSession& s) {
            std::lock_guard lock(mutex);
            monitors.push_back(s.generation);
        };
        e.bridge_request = [this](const codex::AppHandle&, std::shared_ptr<codex::AppState>, const CdpSession&, Json p) {
            std::lock_guard lock(mutex);
            bridge_calls.push_back(std::move(p));
        };
        codex::set_page_enhancement(std::move(e));
    }

    void TearDown() override {
        codex::close_cdp_session(state->cdp_session);
        codex::set_page_enhancement({});
        // Every Chromium the fake open started leads a session of its own: end that group.
        for (const auto& line : lines_of(root / "codex.pids")) {
            if (!line.empty()) ::kill(-std::stoi(line), SIGKILL);
        }
    }

    void use_open(const std::string& variant) {
        fs::create_directories(root / "tools");
        fs::remove(root / "tools" / "open");
        fs::create_symlink(testsupport::source_path("tests/integration/codex_cdp/fixtures/tools/" + variant),
                           root / "tools" / "open");
    }

    std::vector<std::string> take_lines() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }

    int saved_port() {
        return Json::parse(testsupport::read_file(state->settings_file()))["debugPort"].get<int>();
    }

    // The arguments of each `open` run.
    std::vector<std::vector<std::string>> open_runs() {
        std::vector<std::vector<std::string>> runs(1);
        for (const auto& l : lines_of(root / "open.log")) {
            if (l.empty()) runs.emplace_back();
            else runs.back().push_back(l);
        }
        runs.pop_back();
        return runs;
    }

    // The value of an expression in the page, or the error text as a JSON string.
    static Json eval(const CdpSession& s, const std::string& expression) {
        auto r = codex::cdp_evaluate(s, expression);
        return r ? *r : Json("error: " + r.error());
    }

    bool codex_running() {
        auto found = codex::find_app_pids(codex::codex_app_candidates());
        return found && !found->empty();
    }
};

TEST_F(ChromiumCodex, StartsAttachesRestartsAndStops) {
    const fs::path config = state->codex_home / "config.toml";
    testsupport::write_file(config, "approval_policy = \"never\"\n");
    const int port = testsupport::free_port();

    Json payload = {{"action", "start-codex"}, {"debugPort", port}};
    auto started = codex::start_codex(app, *state, payload, /*restart=*/false, /*prepared=*/false);
    ASSERT_TRUE(started) << started.error() << "\n" << testsupport::read_file(root / "codex.out");

    EXPECT_EQ(take_lines(), (std::vector<std::string>{
                                "status:正在启动 Codex…", "status:正在启动 Codex…",
                                "log/info:已启动 macOS Codex，正在连接页面增强功能。", "status:Codex 已连接",
                                "log/ok:已验证输入框余额与对话工具均已挂载。", "status:Codex 已启动"}));
    const auto runs = open_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{"-a", bundle.string(), "--args",
                                                  "--remote-debugging-port=" + std::to_string(port),
                                                  "--remote-debugging-address=127.0.0.1", "--remote-allow-origins=*"}));
    EXPECT_EQ(saved_port(), port);
    // No route and not official: the default model is pinned, the rest is the user's.
    const std::string toml = testsupport::read_file(config);
    EXPECT_NE(toml.find("approval_policy = \"never\""), std::string::npos) << toml;
    EXPECT_NE(toml.find("model = \"gpt-6.1-sol\""), std::string::npos) << toml;
    EXPECT_NE(toml.find("model_reasoning_effort = \"high\""), std::string::npos) << toml;

    // The published session talks to the fake Codex page, and the balance reached it.
    auto session = state->cdp_session.current();
    ASSERT_TRUE(session);
    EXPECT_EQ(eval(*session, "document.title"), "Codex");
    std::size_t pushes_made = 0;
    {
        std::lock_guard lock(mutex);
        pushes_made = pushes.size();
        EXPECT_EQ(monitors, std::vector<std::uint64_t>{session->generation});
        // One push per set-up pass. The readiness check accepts a page that is still being
        // parsed, so on a busy machine the first pass can find the composer or the sidebar
        // missing; only then does a second pass (and push) follow. So each attempt (a session
        // of its own) pushes at most twice, never again once a push found the scripts mounted,
        // and the published session's last push found them mounted.
        std::map<std::uint64_t, std::vector<bool>> by_session;
        for (const auto& p : pushes) by_session[p.generation].push_back(p.mounted);
        ASSERT_TRUE(by_session.contains(session->generation));
        for (const auto& [generation, mounted] : by_session) {
            SCOPED_TRACE("session " + std::to_string(generation));
            EXPECT_LE(mounted.size(), 2u);
            EXPECT_EQ(std::count(mounted.begin(), mounted.end() - 1, true), 0);
        }
        EXPECT_TRUE(by_session[session->generation].back());
    }
    const Json in_page = eval(*session, "window.__testBalancePushes");
    ASSERT_TRUE(in_page.is_number_integer()) << in_page;
    EXPECT_GE(in_page.get<int>(), 1);
    EXPECT_LE(in_page.get<std::size_t>(), pushes_made);
    // The binding installed by the attach reaches the bridge handler.
    ASSERT_TRUE(codex::cdp_evaluate(*session, R"(__codexLauncherBridge('{"id":"r1","path":"/balance/get"}'))"));
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            std::lock_guard lock(mutex);
            return !bridge_calls.empty();
        },
        3s));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(bridge_calls[0]["name"], "__codexLauncherBridge");
        EXPECT_EQ(bridge_calls[0]["payload"], R"({"id":"r1","path":"/balance/get"})");
    }

    // Restart: the running instance is stopped (its session closed silently) and a new one attached.
    auto restarted = codex::start_codex(app, *state, Json{{"action", "restart-codex"}}, /*restart=*/true, false);
    ASSERT_TRUE(restarted) << restarted.error();
    auto lines_after = take_lines();
    ASSERT_FALSE(lines_after.empty());
    EXPECT_EQ(lines_after.front(), "status:正在重启 Codex…");
    EXPECT_EQ(std::count(lines_after.begin(), lines_after.end(), "status:Codex 页面增强连接已断开"), 0);
    EXPECT_EQ(state->codex_app_path.get(), bundle);
    auto second = state->cdp_session.current();
    ASSERT_TRUE(second);
    EXPECT_GT(second->generation, session->generation);
    auto old = codex::cdp_evaluate(*session, "1");
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error(), "CDP 连接已关闭。");
    EXPECT_EQ(eval(*second, "document.title"), "Codex");
    EXPECT_EQ(open_runs().size(), 2u);
    const auto started_pids = lines_of(root / "codex.pids");
    ASSERT_EQ(started_pids.size(), 2u);
    auto running = codex::find_app_pids(codex::codex_app_candidates());
    ASSERT_TRUE(running);
    EXPECT_EQ(std::count(running->begin(), running->end(), std::stoi(started_pids[0])), 0);
    EXPECT_EQ(std::count(running->begin(), running->end(), std::stoi(started_pids[1])), 1);

    auto stopped = codex::stop_codex(*state);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_FALSE(codex_running());
    EXPECT_FALSE(state->cdp_session.current());
    EXPECT_TRUE(take_lines().empty());  // a stop closes the session without a word
}

TEST_F(ChromiumCodex, TakenPortIsReplacedAndTheUsedPortSaved) {
    // Something else holds the requested port.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    const int taken = ntohs(addr.sin_port);
    {
        std::lock_guard lock(state->settings_lock);
        state->settings.debug_port = static_cast<std::uint16_t>(taken);
    }

    auto started = codex::start_codex(app, *state, Json{{"action", "start-codex"}, {"debugPort", "9999"}}, false, false);
    ::close(holder);
    ASSERT_TRUE(started) << started.error();
    const int used = saved_port();
    EXPECT_NE(used, taken);
    EXPECT_EQ(open_runs().at(0).at(3), "--remote-debugging-port=" + std::to_string(used));
    auto l = take_lines();
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[l.size() - 2], "log/info:默认连接通道不可用，已自动选择可用通道。");
    EXPECT_EQ(l.back(), "status:Codex 已启动");

    // Codex goes away while attached: the session says so and empties the slot.
    ASSERT_TRUE(state->cdp_session.current());
    for (const auto& line : lines_of(root / "codex.pids")) ::kill(-std::stoi(line), SIGKILL);
    ASSERT_TRUE(testsupport::wait_until([&] { return !state->cdp_session.current(); }, 5s));
    // The session empties the slot first and reports right after, outside the slot's lock.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            std::lock_guard lock(mutex);
            return !lines.empty();
        },
        5s));
    EXPECT_EQ(take_lines(), std::vector<std::string>{"status:Codex 页面增强连接已断开"});
}

TEST_F(ChromiumCodex, FailuresBeforeAnyAttach) {
    struct Case {
        const char* name;
        std::function<void(ChromiumCodex&)> arrange;
        std::string error;
    };
    const Case cases[] = {
        {"open says why", [](ChromiumCodex& t) { t.use_open("open-fails"); }, "无法打开应用程序：文件已损坏。"},
        {"open fails silently", [](ChromiumCodex& t) { t.use_open("open-silent-fail"); }, "打开 Codex 失败（退出状态 3）。"},
        {"no bundle", [](ChromiumCodex& t) { fs::remove_all(t.bundle.parent_path()); },
         "未找到 Codex，请先点击“安装 Codex”。"},
        {"retired route not replaced",
         [](ChromiumCodex& t) {
             std::lock_guard lock(t.state->vault.lock);
             t.state->vault.state.retired_profile_needs_replacement = true;
             t.state->vault.state.current_profile_id = "profile-gone";
         },
         "原福利线路已移除，请先导入并选择 API，或切换官方登录。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*this);
        auto r = codex::start_codex(app, *state, Json{{"action", "start-codex"}}, false, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_FALSE(fs::exists(state->settings_file()));  // the port is saved only on success
        EXPECT_FALSE(state->cdp_session.current());
    }
}

}  // namespace

namespace {

// Benchmark, run by scripts/bench_attach.sh (not part of the test run): Chromium's own start to
// the first answer on its page's socket (no client can do anything in the page before that),
// beside start-to-attached through the program, with the product's waits and with its retry
// pauses shortened to the floor's polling step.
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median_ms(std::vector<Clock::duration> v) {
    std::sort(v.begin(), v.end());
    return ms(v[v.size() / 2]);
}

void print_row(const char* label, std::vector<Clock::duration> v) {
    std::sort(v.begin(), v.end());
    std::printf("  %-48s median %7.1f ms  (min %7.1f, max %7.1f)\n", label, ms(v[v.size() / 2]), ms(v.front()),
                ms(v.back()));
}

TEST_F(ChromiumCodex, DISABLED_BenchAttach) {
    const char* runs_env = std::getenv("BENCH_RUNS");
    const int runs = runs_env ? std::max(1, std::atoi(runs_env)) : 5;
    auto end_chromium = [&] {
        codex::close_cdp_session(state->cdp_session);
        for (const auto& line : lines_of(root / "codex.pids")) ::kill(-std::stoi(line), SIGKILL);
        fs::remove(root / "codex.pids");
        ASSERT_TRUE(testsupport::wait_until([&] { return !codex_running(); }, 5s));
        fs::remove_all(root / "profile");
    };
    core::HttpClientOptions quick;
    quick.total_timeout = 1000ms;
    quick.connect_timeout = 1000ms;
    const core::HttpClient client(quick);

    std::vector<Clock::duration> listed, floor, product, fast, round_trip;
    for (int i = 0; i < runs; ++i) {
        // Floor: open, poll the target list every 10 ms until it lists a page, then try the
        // page's socket every 10 ms until a command on it is answered.
        const int port = testsupport::free_port();
        const auto t0 = Clock::now();
        ASSERT_TRUE(codex::open_codex_bundle(bundle, static_cast<std::uint16_t>(port)));
        std::optional<codex::CdpTarget> target;
        while (!target) {
            core::HttpRequest request;
            request.url = "http://127.0.0.1:" + std::to_string(port) + "/json/list";
            auto r = client.send(request);
            if (r && r->status == 200) target = codex::pick_cdp_target(Json::parse(r->body, nullptr, false));
            ASSERT_LT(Clock::now() - t0, 20s);
            if (!target) testsupport::sleep_ms(10ms);
        }
        listed.push_back(Clock::now() - t0);
        for (bool answered = false; !answered;) {
            // A socket that cannot be opened yet is tried again; once open, the first command
            // waits for the page's answer, however long the page takes.
            if (auto socket = codex::connect_cdp_socket(target->web_socket_url, 1000ms)) {
                codex::CdpSession session = codex::spawn_cdp_session(std::move(*socket), {});
                answered = codex::cdp_evaluate(session, "1").ok();
                if (answered) floor.push_back(Clock::now() - t0);
                codex::shutdown_cdp_session(session);
            }
            ASSERT_LT(Clock::now() - t0, 20s);
            if (!answered) testsupport::sleep_ms(10ms);
        }
        end_chromium();

        for (bool shortened : {false, true}) {
            codex::CodexAttachHost host = codex::codex_attach_host(app, *state);
            if (shortened) {
                // The same retry window as the product's (30 x 300 ms), in 10 ms steps: a
                // slow Chromium start must not run out of attempts.
                host.timing.attempts = 900;
                host.timing.attempt_pause = 10ms;
                host.timing.readiness_pause = 10ms;
                host.timing.reinject_pause = 10ms;
            }
            const auto t1 = Clock::now();
            auto used = codex::launch_and_attach(host, static_cast<std::uint16_t>(testsupport::free_port()));
            ASSERT_TRUE(used) << used.error();
            (shortened ? fast : product).push_back(Clock::now() - t1);
            if (shortened) {
                // One command's round trip on the attached session.
                auto session = state->cdp_session.current();
                ASSERT_TRUE(session);
                const auto t2 = Clock::now();
                for (int k = 0; k < 20; ++k) ASSERT_TRUE(codex::cdp_evaluate(*session, "1"));
                round_trip.push_back((Clock::now() - t2) / 20);
            }
            end_chromium();
        }
    }
    std::printf("bench_attach runs=%d\n", runs);
    print_row("chromium start to first /json/list page", listed);
    print_row("chromium start to page socket's answer (floor)", floor);
    print_row("start to attached, product waits", product);
    print_row("start to attached, 10 ms retry pauses", fast);
    print_row("one evaluation's round trip when attached", round_trip);
    // Each run's attach over the same run's floor, so that drift of the machine's speed hits both.
    auto over_floor = [&](const std::vector<Clock::duration>& attach) {
        std::vector<Clock::duration> d;
        for (std::size_t k = 0; k < attach.size(); ++k) d.push_back(attach[k] - floor[k]);
        return median_ms(d);
    };
    std::printf("  %-48s median %7.1f ms\n", "program's own cost (10 ms pauses over floor)", over_floor(fast));
    std::printf("  %-48s median %7.1f ms\n", "program's own cost (product waits over floor)", over_floor(product));
}

}  // namespace
