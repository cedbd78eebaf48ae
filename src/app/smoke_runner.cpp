// The self-test's runner: its operations on the real window, pages and module dispatchers, and
// the nine cases it runs in order. It runs as one task on the asynchronous runtime; native window
// queries are handed to the UI thread and their value comes back over a one-shot channel.
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "account/store.hpp"
#include "app/assets.hpp"
#include "app/codex_module.hpp"
#include "app/config.hpp"
#include "app/run_events.hpp"
#include "app/shell.hpp"
#include "app/smoke_test.hpp"
#include "codex/app_state.hpp"
#include "codex/cdp_session.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "platform/content_process.hpp"
#include "platform/material.hpp"
#include "platform/tools.hpp"
#include "platform/webview.hpp"

namespace app {
namespace fs = std::filesystem;
using Json = SmokeJson;
using namespace std::chrono_literals;

namespace {

// The order in which the cases cycle through the modules; cached_switch indexes it with i % 3.
constexpr std::array<std::string_view, 3> kOrder = {"codex", "zcode", "claude"};
// Path on the test account server that sets the signed-in account's quota.
constexpr const char* kQuotaPath = "/__fake/quota";
constexpr const char* kEnvMissing = "environment variable not found";

// Runs `fn` on the UI thread and waits for its value.
template <class T>
core::Result<T> on_main(std::function<T()> fn) {
    // The promise is shared with the posted task, so fn still runs and sets it after the waiter
    // gives up at kMainLoopWait. This is why the callers' lambdas copy what they use.
    auto done = std::make_shared<std::promise<T>>();
    auto value = done->get_future();
    core::post_to_main([fn = std::move(fn), done] { done->set_value(fn()); });
    if (value.wait_for(kMainLoopWait) != std::future_status::ready) return core::fail("Main thread did not answer");
    return value.get();
}

std::optional<std::string> env(const char* name) {
    // Only an unset variable gives nothing; a variable set to the empty text gives an empty
    // string.
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string asset_text(std::string_view key) {
    // Plain text is preferred, then the asset's raw bytes. An unknown key gives an empty string,
    // so the script built from it is empty.
    if (auto plain = assets::plain_text(key)) return std::string(*plain);
    if (auto asset = assets::find(key)) return asset->bytes;
    return {};
}

// "(" + function + ")(" + arguments + ")"
std::string call_script(std::string_view key, const std::string& arguments) {
    // The asset must hold one function expression. For example, with the arguments "null,3" the
    // asset is called with null and 3.
    return "(" + asset_text(key) + ")(" + arguments + ")";
}

// The statement, run on the page's third animation frame from now.
std::string after_frames(const std::string& statement) {
    // Three nested frame callbacks, so the statement runs only after two more frames have been
    // drawn.
    return "requestAnimationFrame(()=>requestAnimationFrame(()=>requestAnimationFrame(()=>{\n" + statement + "\n})))";
}

std::string composer_globals() {
    // Both assets go in through js_string, so their quotes and line breaks survive as string
    // literals on the page.
    return "window.__MORVEL_COMPOSER_FIXTURE__=" + js_string(asset_text("/selftest/composer-fixture.html")) +
           ";window.__MORVEL_COMPOSER_SCRIPT__=" + js_string(asset_text("/codex/inject/composer-balance.js")) + ";";
}


// Each case follows one pattern: clear its result file, drive a page through a script, then poll
// the file the page's report produces through smoke_action. Cases that touch the native window go
// through on_main.
class Runner {
public:
    Runner(Shell& shell, fs::path root) : shell_(shell), root_(std::move(root)) {}

    core::Status run() {
        using Case = core::Status (Runner::*)();
        // Runs in a fixed order. The first failure returns its error at once, so smoke-result.json
        // exists only when all nine cases have passed.
        for (Case step : {&Runner::cached_switch, &Runner::username_fit, &Runner::shared_account,
                          &Runner::composer_balance, &Runner::balance_topup, &Runner::balance_sync,
                          &Runner::native_paint, &Runner::minimized_restore, &Runner::second_instance}) {
            if (auto done = (this->*step)(); !done) return done;
        }
        return write_json("smoke-result.json", smoke_result_summary());
    }

private:
    // ----- runner operations ------------------------------------------------------------------

    core::Status eval_in_shell(const std::string& script) { return shell_.bus().eval(std::string(kMainWindow), script); }

    core::Status eval_in_module(const std::string& script) {
        // Read under the profile mutex. The shell page's __morvelEval passes the script on to that
        // module's page.
        const std::string module = shell_.state().visible_module();
        return eval_in_shell("window.__morvelEval(" + js_string(module) + ", " + js_string(script) + ")");
    }

    core::Status route_action(const std::string& module, Json payload) {
        const std::string main(kMainWindow);
        if (!shell_.host().window_exists(main)) return core::fail("Missing window");
        // Any name other than codex or claude is routed to zcode; both "zcode" and an unknown name
        // reach the zcode dispatcher.
        const std::string name = module == "codex" || module == "claude" ? module : "zcode";
        const ModuleDispatcher* dispatcher = shell_.module(name);
        if (!dispatcher || !dispatcher->dispatch) return core::fail("该软件的功能暂不可用。");
        // The URL is read on the UI thread. A window without one is passed on as an empty string.
        auto url = on_main<std::optional<std::string>>([main] { return platform::window_url(main); });
        if (!url) return core::fail(url.error());
        payload["sourceProfile"] = name;
        ActionCall call{payload, main, url->value_or(""),
                        [shell = &shell_, name](const Json& message) { return shell->bus().emit(name, message); }};
        return dispatcher->dispatch(call);
    }

    core::Status check_shared_account_ui(const std::string& module, const std::optional<std::string>& user, int check) {
        if (auto selected = shell_.select_module(module); !selected) return selected;
        // A fixed pause for the newly selected page to settle before it is checked.
        core::sleep_for(2700ms);
        const fs::path file = check_file(check);
        if (auto removed = remove_result_file(file); !removed) return removed;
        // The expected user, or null to expect the signed-out state, followed by the check number.
        // For example, user shared-codex and check 4 give "\"shared-codex\",4".
        const std::string args = (user ? js_string(*user) : std::string("null")) + "," + std::to_string(check);
        if (auto handed = eval_in_module(call_script("/selftest/account-check.js", args)); !handed) return handed;
        // About 10 s: 100 polls, 100 ms apart.
        ValueWait wait = wait_for_value(file, "ok", 100, 100ms);
        if (wait.outcome == WaitOutcome::Failed)
            return core::fail("Shared account UI failed in " + module + ", check " + std::to_string(check));
        if (wait.outcome == WaitOutcome::TimedOut) return core::fail("Shared account UI timed out in " + module);
        return {};
    }

    core::Status open_topup_from_composer() {
        return eval_in_module(composer_globals() + asset_text("/selftest/topup-from-composer.js"));
    }

    core::Status wait_for_topup_page(const std::string& target, int check) {
        const fs::path file = check_file(check);
        if (auto removed = remove_result_file(file); !removed) return removed;
        const std::string script = call_script("/selftest/topup-page-check.js", js_string(target) + "," + std::to_string(check));
        // The check script is evaluated again on each attempt, up to 100 times 150 ms apart (about
        // 15 s). Only the file's presence counts; its content is not read.
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (auto handed = eval_in_module(script); !handed) return handed;
            core::sleep_for(150ms);
            if (result_file_present(file)) return {};
        }
        return core::fail("Recharge page did not open, check " + std::to_string(check));
    }

    core::Result<std::int32_t> query_web_content_pid() {
        const std::string main(kMainWindow);
        if (!shell_.host().window_exists(main)) return core::fail("Missing window");
        // The pid comes back from the UI thread; on_main's own failure becomes this call's error.
        return on_main<std::int32_t>([main] { return platform::morvel_web_content_pid(main); });
    }

    core::Result<unsigned> query_material_status() {
        const std::string main(kMainWindow);
        return on_main<unsigned>([main] { return platform::morvel_material_status(main); });
    }

    core::Status set_test_window_width(double width) {
        const std::string main(kMainWindow);
        auto done = on_main<bool>([main, width] {
            // The width is rounded to whole pixels and the height is fixed at 640. A false answer
            // means there is no window.
            return platform::window_set_size(main, static_cast<int>(std::lround(width)), 640);
        });
        if (!done) return core::fail(done.error());
        if (!*done) return core::fail("Missing window");
        return {};
    }

    // Tasks handed to the UI thread capture only what outlives the runner (the window host lives
    // as long as the program): after a wait for the UI thread has run out, the runner may be gone
    // by the time they run.
    core::Result<WindowState> window_state() {
        const std::string main(kMainWindow);
        WindowHost* host = &shell_.host();
        return on_main<WindowState>([host, main] { return host->state(main); });
    }

    core::Status window_request(WindowCommand command) {
        const std::string main(kMainWindow);
        // A reveal still retrying must not undo the request, or a later check would pass untested.
        if (command == WindowCommand::Hide || command == WindowCommand::Minimize) ++shell_.state().reveal_generation;
        WindowHost* host = &shell_.host();
        // Only the host pointer, the label and the command are copied into the task, per the rule
        // above.
        auto done = on_main<core::Status>([host, main, command] {
            if (!host->window_exists(main)) return core::Status(core::fail("Missing module window"));
            return host->command(main, command);
        });
        if (!done) return core::fail(done.error());
        return *done;
    }

    // Every web-view window of the program: the main one, payment windows, any stray one.
    core::Result<std::size_t> web_window_count() {
        // Counted on the UI thread.
        return on_main<std::size_t>([] { return platform::web_window_count(); });
    }

    // Whether the main window is shown (not hidden, not minimised) and is the only web-view window.
    core::Result<bool> single_visible_window() {
        auto state = window_state();
        if (!state) return core::fail(state.error());
        auto windows = web_window_count();
        if (!windows) return core::fail(windows.error());
        // The exists test comes first, so the other fields of a missing window decide nothing.
        return state->exists && state->visible && !state->minimized && *windows == 1;
    }

    // Same naming as smoke_action's account-state report.
    fs::path check_file(int check) const { return root_ / ("account-check-" + std::to_string(check) + ".json"); }

    core::Status write_json(const std::string& name, const Json& value) {
        return write_result_file(root_ / name, value.dump());
    }

    core::Result<std::string> account_server() const {
        auto server = env("MORVEL_TEST_ACCOUNT_SERVER");
        if (!server) return core::fail(kEnvMissing);
        return *server;
    }

    core::Status login(const std::string& module, const std::string& server, const std::string& user) {
        Json payload = Json::object();
        payload["action"] = "login";
        payload["baseUrl"] = server;
        payload["username"] = user;
        // Sent through the module's dispatcher just as a page's login would be.
        payload["password"] = test_account_password();
        return route_action(module, payload);
    }

    static Json action(const char* name) {
        Json payload = Json::object();
        payload["action"] = name;
        return payload;
    }

    core::Status set_quota(const core::HttpClient& client, const std::string& server, std::int64_t quota) {
        core::HttpRequest request;
        request.method = "POST";
        request.url = server + kQuotaPath;
        request.headers.emplace_back("Content-Type", "application/json");
        // The body is {"quota": n}. Any status outside 200–299 fails and names the status.
        request.body = Json{{"quota", quota}}.dump();
        auto answer = client.send(request);
        if (!answer) return core::fail(answer.error());
        if (answer->status < 200 || answer->status >= 300)
            return core::fail("The test server refused the quota change (HTTP " + std::to_string(answer->status) + ")");
        return {};
    }

    // ----- cases ----------------------------------------------------------------------------

    core::Status cached_switch() {
        const fs::path file = root_ / "cached-switch-result.json";
        // Cleared first, so the wait below cannot read a report left by an earlier run.
        if (auto removed = remove_result_file(file); !removed) return removed;
        if (auto handed = eval_in_shell(asset_text("/selftest/cache-documents.js")); !handed) return handed;
        for (int i = 0; i < 12; ++i) {
            // Twelve switches, four rounds of codex, zcode and claude. The last, i = 11, gives 11
            // % 3 = 2, so claude is visible when the state is read.
            if (auto selected = shell_.select_module(std::string(kOrder[i % 3])); !selected) return selected;
            core::sleep_for(120ms);
        }
        // A switch takes effect on the shell page's second animation frame, which a slow renderer
        // may not have drawn 120 ms later: the state is read once the last switch has been drawn.
        if (auto handed = eval_in_shell(after_frames(asset_text("/selftest/cache-state.js"))); !handed) return handed;
        // About 5 s: 50 polls, 100 ms apart.
        ValueWait wait = wait_for_value(file, "passed", 50, 100ms);
        if (wait.outcome == WaitOutcome::Failed) return core::fail("Cached module switch failed: " + wait.record.dump());
        if (wait.outcome == WaitOutcome::TimedOut) return core::fail("Cached module switch verification timed out");
        return {};
    }

    core::Status username_fit() {
        // The three widths in test order; check numbers run from 300 to 302 and the window ends at
        // 460 again.
        constexpr std::array<double, 3> widths = {460, 360, 760};
        std::vector<Json> records;
        for (int index = 0; index < 3; ++index) {
            const double width = widths[index];
            const std::string width_text = std::to_string(static_cast<long>(width));
            if (auto sized = set_test_window_width(width); !sized) return sized;
            core::sleep_for(700ms);
            auto status = query_material_status();
            if (!status) return core::fail(status.error());
            // The material status must equal the complete flag set exactly; any other value fails
            // and is shown in the error.
            if (*status != platform::kMaterialComplete)
                return core::fail("Native material flags failed at " + width_text + ": " + std::to_string(*status));
            const int check = 300 + index;
            const fs::path file = check_file(check);
            if (auto removed = remove_result_file(file); !removed) return removed;
            if (auto handed = eval_in_module(call_script("/selftest/username-fit.js", std::to_string(check))); !handed)
                return handed;
            ValueWait wait = wait_for_value(file, "ok", 80, 100ms);
            if (wait.outcome == WaitOutcome::Failed) return core::fail("Username fit failed: " + wait.record.dump());
            if (wait.outcome == WaitOutcome::TimedOut) return core::fail("Username fit timed out");
            records.push_back(wait.record);
            // The last width only records its fit; the user-text change and the desktop
            // transparency check run for the first two only.
            if (index == 2) continue;

            if (auto handed = eval_in_module(call_script("/selftest/set-user-text.js", std::to_string(index))); !handed)
                return handed;
            core::sleep_for(200ms);
            auto checker = env("MORVEL_MATERIAL_CHECKER");
            if (!checker) return core::fail(kEnvMissing);
            // The checker gets this process's id, the result folder and the width text, for
            // example "460".
            auto ran = platform::run_program(*checker, {std::to_string(::getpid()), root_.string(), width_text});
            if (!ran) return core::fail(ran.error());
            if (!ran->success())
                return core::fail("Desktop transparency failed at " + width_text + ": " + core::utf8_valid(ran->out) +
                                  " " + core::utf8_valid(ran->err));
        }
        if (auto sized = set_test_window_width(460); !sized) return sized;
        return write_json("username-result.json", username_summary(records));
    }

    core::Status shared_account() {
        auto server = env("MORVEL_TEST_ACCOUNT_SERVER");
        if (!server) return core::fail("The test account server is missing (MORVEL_TEST_ACCOUNT_SERVER)");
        // Three login origins, each with three signed-in and three signed-out checks, number the
        // checks 1 to 18. The final count goes into the summary.
        int counter = 0;
        for (auto module_view : kOrder) {
            const std::string module(module_view);
            const std::string user = "shared-" + module;
            if (auto selected = shell_.select_module(module); !selected) return selected;
            core::sleep_for(2700ms);
            if (auto done = login(module, *server, user); !done) return done;
            // The persisted session is read back, so the login must have reached storage and not
            // only the page.
            if (account::load_account_session().username != user) return core::fail("Shared login was not persisted");
            for (auto view : kOrder) {
                const std::string v(view);
                if (auto checked = check_shared_account_ui(v, user, ++counter); !checked) return checked;
                if (auto done = route_action(v, action("refresh-balance")); !done) return done;
                if (auto done = route_action(v, action("open-topup")); !done) return done;
            }
            // The logout is always made from claude, whichever module logged in.
            if (auto done = route_action("claude", action("logout")); !done) return done;
            for (auto view : kOrder)
                if (auto checked = check_shared_account_ui(std::string(view), std::nullopt, ++counter); !checked)
                    return checked;
            if (account::load_account_session().logged_in) return core::fail("Signed-out state was not persisted");
        }
        return write_json("shared-account-result.json", shared_account_summary(counter));
    }

    core::Status composer_balance() {
        const fs::path file = root_ / "composer-balance-result.json";
        if (auto removed = remove_result_file(file); !removed) return removed;
        if (auto handed = eval_in_module(composer_globals() + asset_text("/selftest/composer-test.js")); !handed)
            return handed;
        // About 15 s: 150 polls, 100 ms apart.
        ValueWait wait = wait_for_value(file, "passed", 150, 100ms);
        if (wait.outcome == WaitOutcome::Failed) return core::fail("Composer injection failed: " + wait.record.dump());
        if (wait.outcome == WaitOutcome::TimedOut) return core::fail("Composer injection timed out");
        return {};
    }

    core::Status balance_topup() {
        auto server = env("MORVEL_TEST_ACCOUNT_SERVER");
        if (!server) return core::fail("The test account is missing (MORVEL_TEST_ACCOUNT_SERVER)");
        if (auto done = login("codex", *server, "topup-user"); !done) return done;
        if (auto checked = check_shared_account_ui("codex", "topup-user", 200); !checked) return checked;
        // Each state puts the window away differently before top-up is opened from the composer.
        // Their page checks are numbered 220 to 222.
        constexpr std::array<const char*, 3> states = {"hidden", "minimized", "other-module"};
        for (int index = 0; index < 3; ++index) {
            const std::string state = states[index];
            // The optional chaining makes this a no-op when no top-up dialog is open.
            if (auto handed = eval_in_module("document.querySelector('#topup-backdrop.open .modal-close')?.click()");
                !handed)
                return handed;
            if (state == "other-module") {
                // Switches to zcode, so the top-up must bring the Codex page back from another
                // module.
                if (auto checked = check_shared_account_ui("zcode", "topup-user", 210); !checked) return checked;
            }
            // Goes straight to the host, so Hide really hides here even without a tray.
            if (auto done = window_request(state == "minimized" ? WindowCommand::Minimize : WindowCommand::Hide); !done)
                return done;
            core::sleep_for(300ms);
            if (auto opened = open_topup_from_composer(); !opened) return opened;
            if (auto shown = wait_for_topup_page("topup", 220 + index); !shown) return shown;
            auto window = window_state();
            if (!window) return core::fail(window.error());
            if (!window->visible || window->minimized) return core::fail("Recharge did not restore " + state + " window");
            auto windows = web_window_count();
            if (!windows) return core::fail(windows.error());
            // A top-up must reuse the main window and open no second web-view window.
            if (*windows != 1) return core::fail("Recharge created another launcher window");
        }
        if (auto done = route_action("codex", action("logout")); !done) return done;
        if (auto checked = check_shared_account_ui("codex", std::nullopt, 230); !checked) return checked;
        if (auto opened = open_topup_from_composer(); !opened) return opened;
        // Signed out, the same path must land on the login page instead, as check 231.
        if (auto shown = wait_for_topup_page("login", 231); !shown) return shown;
        if (auto handed = eval_in_module("document.querySelector('#login-backdrop .modal-close').click()"); !handed)
            return handed;
        return write_json("topup-navigation-result.json", topup_navigation_summary());
    }

    // The balance messages the stand-in Codex page receives.
    struct Forwarded {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<Json> messages;
        bool closed = false;

        void push(Json message) {
            {
                std::lock_guard lock(mutex);
                messages.push_back(std::move(message));
            }
            changed.notify_all();
        }
        void close() {
            {
                std::lock_guard lock(mutex);
                closed = true;
            }
            changed.notify_all();
        }
        // Waits at most `limit` in all for a message that `wanted` accepts; others are skipped.
        // Empty text: found; otherwise the time-out text or "Balance stream closed".
        core::Status wait(const std::function<bool(const Json&)>& wanted, std::chrono::milliseconds limit,
                          const std::string& timeout_text) {
            // The deadline is fixed once, so skipped messages do not extend the wait: a 2 s limit
            // is 2 s in all.
            const auto deadline = std::chrono::steady_clock::now() + limit;
            std::unique_lock lock(mutex);
            for (;;) {
                while (!messages.empty()) {
                    Json next = std::move(messages.front());
                    messages.pop_front();
                    if (wanted(next)) return {};
                }
                if (closed) return core::fail("Balance stream closed");
                // After a time-out, messages that arrived at the last moment are still examined.
                // Spurious wake-ups simply loop again.
                if (changed.wait_until(lock, deadline) == std::cv_status::timeout && messages.empty())
                    return core::fail(closed ? "Balance stream closed" : timeout_text);
            }
        }
    };

    core::Status balance_sync() {
        auto server = account_server();
        if (!server) return core::fail(server.error());
        if (auto done = login("zcode", *server, "sync-user"); !done) return done;

        // The Codex module's state, whose CDP session slot the test page session takes over.
        std::shared_ptr<codex::AppState> codex_state = codex_app_state();
        if (!codex_state) return core::fail("该软件的功能暂不可用。");
        auto forwarded = std::make_shared<Forwarded>();
        auto session = codex::spawn_test_page_session([forwarded](Json message) { forwarded->push(std::move(message)); },
                                                      [forwarded] { forwarded->close(); });
        if (!session) return core::fail(session.error());
        // Codex balance pushes now reach the Forwarded queue instead of a real page.
        codex_state->cdp_session.publish(*session);
        core::Status outcome = balance_sync_steps(*forwarded, *server);
        // Closed whatever the steps' outcome. The quota is reset below only after success.
        codex::close_cdp_session(codex_state->cdp_session);
        if (!outcome) return outcome;
        core::HttpClient client;
        if (auto reset = set_quota(client, *server, 9000000); !reset) return reset;
        return write_json("balance-sync-result.json", balance_sync_summary());
    }

    core::Status balance_sync_steps(Forwarded& forwarded, const std::string& server) {
        core::HttpClient client;
        struct Debit {
            const char* module;
            std::int64_t quota;
            const char* text;
        };
        // Each quota is paired with the balance text the Codex page must then receive: 8,500,000
        // with "$17" and 8,000,000 with "$16".
        for (const Debit& debit : {Debit{"zcode", 8500000, "$17"}, Debit{"claude", 8000000, "$16"}}) {
            if (auto set = set_quota(client, server, debit.quota); !set) return set;
            if (auto done = route_action(debit.module, action("refresh-balance")); !done) return done;
            const std::string expected = debit.text;
            auto pushed = forwarded.wait(
                [&](const Json& m) {
                    // The is_object test comes first, because value() throws on a non-object.
                    return m.is_object() && m.value("loggedIn", false) == true && m.value("balanceText", "") == expected;
                },
                2s, std::string(debit.module) + " did not push shared balance");
            if (!pushed) return pushed;
        }
        // Runs while sync-user is signed in with the "$16" balance, which is what the recovery
        // check expects.
        if (auto recovered = web_content_recovery(); !recovered) return recovered;
        if (auto done = route_action("claude", action("logout")); !done) return done;
        // Defaults to true, so a message without loggedIn never counts as the logout.
        return forwarded.wait([](const Json& m) { return m.is_object() && m.value("loggedIn", true) == false; }, 2s,
                              "Logout did not clear Codex balance");
    }

    core::Status web_content_recovery() {
        if (auto selected = shell_.select_module("codex"); !selected) return selected;
        core::sleep_for(2700ms);
        auto before = query_web_content_pid();
        if (!before) return core::fail(before.error());
        // Rejects 0, 1 and this program's own pid before anything is killed.
        if (*before < 2 || *before == ::getpid()) return core::fail("Invalid WebKit test process");
        if (auto refused = verify_web_content_process(*before); !refused) return refused;
        // kill -9 simulates a crash of the page's web process.
        auto killed = platform::run_tool("kill", {"-9", std::to_string(*before)});
        if (!killed || !killed->success()) return core::fail("Unable to simulate WebKit process failure");

        const fs::path file = check_file(500);
        if (auto removed = remove_result_file(file); !removed) return removed;
        // Check 500 waits for sync-user and "$16" to reappear on the recovered page.
        const std::string script = call_script("/selftest/recovery-check.js", "500,\"sync-user\",\"$16\"");
        bool restored = false;
        // Up to 60 attempts, 250 ms apart, about 15 s in all.
        for (int attempt = 0; attempt < 60 && !restored; ++attempt) {
            if (auto handed = eval_in_module(script); !handed) return handed;
            restored = result_file_present(file);
            if (!restored) core::sleep_for(250ms);
        }
        if (!restored) return core::fail("WebKit did not recover account UI after process termination");

        auto after = query_web_content_pid();
        if (!after) return core::fail(after.error());
        auto single = single_visible_window();
        if (!single) return core::fail(single.error());
        // Recovery must have started a new process and kept one visible main window.
        if (*after < 2 || *after == *before || !*single)
            return core::fail("WebKit recovery did not preserve the main window");
        return write_json("web-content-recovery-result.json", web_content_recovery_summary(*before, *after));
    }

    // Only a web content process of this program may be killed: a direct child with WebKit's
    // web-process name (the kernel keeps the first 15 characters of it).
    core::Status verify_web_content_process(std::int32_t pid) {
        // The trailing "=" in each -o field suppresses ps's header line.
        auto ps = platform::run_tool("ps", {"-p", std::to_string(pid), "-o", "ppid=", "-o", "comm="});
        if (!ps) return core::fail(ps.error());
        // "<ppid> <comm>": the two fields, blanks around them dropped.
        std::istringstream fields(ps->out);
        std::string parent, name;
        fields >> parent;
        // getline keeps blanks inside the name. For example, " 812 name\n" gives parent "812", and
        // the name is "name" once trimmed below.
        std::getline(fields >> std::ws, name);
        while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
        // Both the parent and the name must match exactly, or nothing is killed.
        if (parent != std::to_string(::getpid()) || name != platform::kWebProcessComm)
            return core::fail("Refuse to terminate a non-WebKit process");
        return {};
    }

    core::Status paint_check(const std::string& module, const std::string& file_name) {
        // Any earlier picture is removed first, so the checker cannot pass on a stale screenshot.
        const fs::path shot = root_ / file_name;
        (void)remove_result_file(shot);
        // The screenshot's outcome is not looked at: a missing picture fails the paint check.
        (void)on_main<core::Status>([path = shot.string()] { return platform::capture_screen_png(path); });
        auto checker = env("MORVEL_PAINT_CHECKER");
        // Without a paint checker only the screenshot is taken and the check passes.
        if (!checker) return {};
        const std::string main(kMainWindow);
        // The window's outer position is handed to the checker alongside the picture path.
        auto position = on_main<std::optional<std::pair<int, int>>>([main] { return platform::window_outer_position(main); });
        if (!position) return core::fail(position.error());
        if (!*position) return core::fail("Missing module window");
        auto ran = platform::run_program(*checker, {shot.string(), std::to_string((*position)->first),
                                                    std::to_string((*position)->second)});
        if (!ran) return core::fail(ran.error());
        if (!ran->success()) return core::fail(module + " paint verification: " + core::utf8_valid(ran->out));
        return {};
    }

    core::Status native_paint() {
        for (auto module_view : kOrder) {
            const std::string module(module_view);
            if (auto selected = shell_.select_module(module); !selected) return selected;
            // A fixed 5 s for the selected page to paint before it is checked.
            core::sleep_for(5s);
            auto window = window_state();
            if (!window) return core::fail(window.error());
            if (!window->exists) return core::fail("Missing module window");
            if (!window->visible) return core::fail(module + " not shown");
            if (auto handed =
                    eval_in_module("document.documentElement.setAttribute('data-native-checked','" + module + "')");
                !handed)
                return handed;
            if (auto painted = paint_check(module, module + ".png"); !painted) return painted;
            // Only codex also has its route picker drawn and checked, as codex-routes.png.
            if (module != "codex") continue;
            if (auto handed = eval_in_module("window.__routePickerPreview()"); !handed) return handed;
            core::sleep_for(600ms);
            if (auto painted = paint_check(module, "codex-routes.png"); !painted) return painted;
            if (auto handed = eval_in_module("document.querySelector('#route-picker-backdrop .modal-close').click()");
                !handed)
                return handed;
        }
        return {};
    }

    // Polls the window's minimised state up to 50 times, 100 ms apart.
    core::Result<bool> wait_minimized(bool wanted) {
        // About 5 s. Running out gives false; an error comes only from a failed state query.
        for (int attempt = 0; attempt < 50; ++attempt) {
            auto window = window_state();
            if (!window) return core::fail(window.error());
            if (window->minimized == wanted) return true;
            core::sleep_for(100ms);
        }
        return false;
    }

    core::Status minimized_restore() {
        if (auto done = window_request(WindowCommand::Minimize); !done) return done;
        auto minimized = wait_minimized(true);
        if (!minimized) return core::fail(minimized.error());
        if (!*minimized) return core::fail("Minimize operation did not complete");
        // The restore must come from reveal_main_window's present and its retries.
        shell_.reveal_main_window();
        auto restored = wait_minimized(false);
        if (!restored) return core::fail(restored.error());
        if (!*restored) return core::fail("Minimized restore failed");
        return {};
    }

    core::Status second_instance() {
        if (auto hidden = window_request(WindowCommand::Hide); !hidden) return hidden;
        std::error_code ec;
        // Reads the running executable's path from the Linux /proc link.
        const fs::path self = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return core::fail(ec.message());
        platform::ToolOptions options;
        options.timeout = 10s;
        // Our own program started again with the second-instance argument. Within 10 s it must
        // end, and this instance must show its hidden window.
        auto ran = platform::run_program(self, {std::string(kSecondInstanceArgument)}, options);
        if (!ran) return core::fail(ran.error());
        if (ran->timed_out) return core::fail("Second instance timeout");
        core::sleep_for(700ms);
        auto window = window_state();
        if (!window) return core::fail(window.error());
        if (!window->visible) return core::fail("Second instance restore failed");
        auto windows = web_window_count();
        if (!windows) return core::fail(windows.error());
        // The second start must not have opened a window of its own.
        if (*windows != 1) return core::fail("Unexpected extra launcher windows");
        return {};
    }

    Shell& shell_;
    fs::path root_;
};

}  // namespace

std::string test_account_password() {
    auto password = env(kTestAccountPasswordVariable);
    // An empty variable counts as unset and falls back to the built-in default.
    return password && !password->empty() ? *password : std::string("quibzox");
}

core::Status run_smoke_test(Shell& shell, const fs::path& root) {
    Runner runner(shell, root);
    if (auto done = runner.run(); !done) return done;
    // Exit 0 is requested only after every case has passed; smoke_test_task handles a failure.
    request_exit(shell, 0);
    return {};
}

}  // namespace app
