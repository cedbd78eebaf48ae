// The self-test's actions of handle_action, its result files and waits, its case summaries and
// its arming (the actions on the shell, the two watchdogs).
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/claude_handshake.hpp"
#include "app/config.hpp"
#include "app/run_events.hpp"
#include "app/shell.hpp"
#include "app/smoke_test.hpp"
#include "claude/app_state.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"

namespace app {
namespace fs = std::filesystem;
using Json = SmokeJson;

namespace {

// Counted from arming, not from the runner's start. When it fires it writes smoke-timeout.txt and
// requests exit 1, whatever the run is doing at that moment.
constexpr std::chrono::seconds kSmokeTimeout{180};
// Limit for the Claude handshake; its watchdog is armed only when the handshake itself is armed.
constexpr std::chrono::seconds kClaudeHandshakeTimeout{25};

// The payload as received: the page's members in the page's order.
core::Status write_payload(const fs::path& path, const Json& payload) { return write_result_file(path, payload.dump()); }

}  // namespace

std::optional<std::string> check_id_text(const Json& check) {
    if (check.is_number_unsigned()) return std::to_string(check.get<std::uint64_t>());
    if (check.is_number_integer() && check.get<std::int64_t>() >= 0) return std::to_string(check.get<std::int64_t>());
    return std::nullopt;
}

std::optional<core::Status> smoke_action(Shell& shell, const SmokeHooks& hooks, const std::string& action,
                                         const Json& payload) {
    if (action == "smoke-ready") {
        // The layout report is saved before ok is checked, so a failing page's report is still on
        // disk.
        const std::string source = core::json_string(payload, "sourceProfile");
        (void)write_payload(hooks.root / (source + "-layout.json"), payload);
        const auto ok = payload.find("ok");
        // ok must be exactly JSON true. A missing member, false or the string "true" all fail.
        // With the runner off, hooks.exit is empty and only the error is returned.
        if (ok == payload.end() || !(*ok == Json(true))) {
            if (hooks.exit) hooks.exit(1);
            return core::fail(source + " UI failed");
        }
        ShellState& state = shell.state();
        // The list and the size test are checked under one lock, so two reports arriving together
        // cannot both miss the third entry.
        std::lock_guard lock(state.smoke_ready_mutex);
        auto& ready = state.smoke_ready;
        // A page that reports twice is counted once.
        if (std::find(ready.begin(), ready.end(), source) == ready.end()) ready.push_back(source);
        // Three distinct sources start the runner. smoke_started makes sure it starts only once
        // even if more reports follow. With the runner off, start_runner is empty and nothing
        // starts.
        if (ready.size() == 3 && !state.smoke_started.exchange(true) && hooks.start_runner) hooks.start_runner();
        return core::Status{};
    }
    if (action == "smoke-open-topup") return shell.open_topup_in_codex();
    // These two files are what the runner's cached_switch and composer_balance cases poll.
    if (action == "smoke-composer-state") return write_payload(hooks.root / "composer-balance-result.json", payload);
    if (action == "smoke-cache-state") return write_payload(hooks.root / "cached-switch-result.json", payload);
    if (action == "smoke-account-state") {
        const auto check = payload.find("check");
        if (check == payload.end()) return core::fail("Missing account check");
        // The id names a file: anything but a plain number could lead the name out of the folder.
        auto id = check_id_text(*check);
        if (!id) return core::fail(kInvalidCheck);
        // Same naming as the runner's check_file, so a page's report lands where the runner waits
        // for it.
        return write_payload(hooks.root / ("account-check-" + *id + ".json"), payload);
    }
    return std::nullopt;
}

// Truncates and writes the whole text. The stream is checked after opening and again after close,
// so write and flush failures also return an error.
core::Status write_result_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return core::fail(core::os_error_text(errno));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) return core::fail(core::os_error_text(errno));
    return {};
}

// A missing file is not an error: remove then returns false without setting ec. The runner calls
// this before each check so that a stale result is never read.
core::Status remove_result_file(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return core::fail(ec.message());
    return {};
}

// The first time the file reads and parses as JSON, the outcome is decided. It is Passed only when
// the member is exactly true, otherwise Failed, and the record is returned either way. An absent
// or half-written file just waits one more pause. For example, 100 attempts of 100 ms wait about
// 10 s.
ValueWait wait_for_value(const fs::path& file, std::string_view member, int attempts,
                         std::chrono::milliseconds pause) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (auto text = core::read_file(file)) {
            if (auto record = core::read_json(*text)) {
                const Json* value = core::json_get(*record, member);
                const bool passed = value && *value == Json(true);
                return ValueWait{passed ? WaitOutcome::Passed : WaitOutcome::Failed, std::move(*record)};
            }
        }
        core::sleep_for(pause);
    }
    return ValueWait{};
}

bool result_file_present(const fs::path& file) {
    std::error_code ec;
    // The error_code overload reports false on any error instead of throwing.
    return fs::is_regular_file(file, ec);
}

// Written only after the username case passed, so passed is fixed true. The counts are constants;
// only the per-width records come from the run.
Json username_summary(const std::vector<Json>& width_records) {
    Json j = Json::object();
    j["passed"] = true;
    j["checks"] = 18;
    j["nativeSizes"] = 3;
    j["results"] = Json::array();
    for (const Json& record : width_records) j["results"].push_back(record);
    return j;
}

// ui_checks is the counter that shared_account hands over after its last check.
Json shared_account_summary(int ui_checks) {
    Json j = Json::object();
    j["uiChecks"] = ui_checks;
    j["loginOrigins"] = 3;
    j["authenticatedRefresh"] = 9;
    j["topup"] = 9;
    j["persisted"] = true;
    j["passed"] = true;
    return j;
}

Json topup_navigation_summary() {
    Json cases = Json::object();
    for (const char* name : {"hidden", "minimized", "moduleSwitch", "signedOutLogin", "singleWindow"}) cases[name] = true;
    Json j = Json::object();
    j["passed"] = true;
    j["cases"] = cases;
    return j;
}

// The process ids recorded before the web content process was killed and after the page recovered.
Json web_content_recovery_summary(std::int32_t before_pid, std::int32_t after_pid) {
    Json j = Json::object();
    j["passed"] = true;
    j["beforePid"] = before_pid;
    j["afterPid"] = after_pid;
    j["sameWindow"] = true;
    j["accountRestored"] = true;
    return j;
}

Json balance_sync_summary() {
    Json j = Json::object();
    j["passed"] = true;
    j["checks"] = 3;
    j["zcodeDebit"] = true;
    j["claudeDebit"] = true;
    j["signedOut"] = true;
    return j;
}

// Written last, as smoke-result.json, once every case has passed.
Json smoke_result_summary() {
    Json j = Json::object();
    j["version"] = std::string(kVersion);
    for (const char* member : {"arm64", "threeModuleUi", "nativeIpc", "softwareSwitch", "minimizedRestore",
                               "secondInstance", "singleWindow", "routePicker", "sharedAccount", "composerBalance",
                               "balanceTopup", "nativeMaterial", "usernameFit", "cachedSwitch"})
        j[member] = true;
    return j;
}

void smoke_test_task(Shell& shell, const fs::path& root) {
    // On success, run_smoke_test has already requested exit 0.
    core::Status run = run_smoke_test(shell, root);
    if (run) return;
    (void)write_result_file(root / "smoke-error.txt", run.error());
    request_exit(shell, 1);
}

void arm_smoke_test(Shell& shell, const std::vector<std::string>& args) {
    // Outside test mode there is no test data folder, and nothing is armed.
    const std::optional<fs::path> root = core::test_appdata_dir();
    if (!root) return;
    // Tests that drive the program in test mode themselves keep the runner from taking over the
    // window: the pages' reports are still taken (and their files written), but nothing starts
    // and nothing ends the program.
    const bool runner = std::getenv(kSmokeRunnerOff) == nullptr;
    SmokeHooks hooks;
    hooks.root = *root;
    if (runner) {
        // The runner runs on its own task. The shell is captured by reference and must outlive it;
        // the root path is copied.
        hooks.start_runner = [&shell, root = *root] { core::spawn([&shell, root] { smoke_test_task(shell, root); }); };
        hooks.exit = [&shell](int status) { request_exit(shell, status); };
    }
    // The hooks are copied into the handler, so they outlive this function.
    shell.set_test_action_handler([&shell, hooks](const std::string& action, const Json& payload) {
        return smoke_action(shell, hooks, action, payload);
    });

    // Nothing cancels either watchdog: a run that ends first ends the process first.
    if (runner) {
        // Armed only with the runner on, since a run driven from outside ends the program itself.
        core::spawn_after(kSmokeTimeout, [&shell, root = *root] {
            (void)write_result_file(root / "smoke-timeout.txt", "WKWebView smoke test timed out");
            request_exit(shell, 1);
        });
    }
    const bool handshake = std::find(args.begin(), args.end(), kClaudeSmokeArgument) != args.end();
    // Needs both the command-line argument and the Claude test folder. It is armed whether or not
    // the runner is on, and its time-out note goes to the Claude folder rather than the root.
    if (handshake && claude::ostrel_test_appdata_dir()) {
        arm_claude_handshake(shell);
        core::spawn_after(kClaudeHandshakeTimeout, [&shell] {
            if (auto claude_root = claude::ostrel_test_appdata_dir())
                (void)claude::claude_write_atomic(*claude_root / "smoke-error.log", "WKWebView handshake timed out");
            request_exit(shell, 1);
        });
    }
}

}  // namespace app
