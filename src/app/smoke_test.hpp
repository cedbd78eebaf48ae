// The program's built-in end-to-end self-test (test mode only). The module pages report
// "smoke-ready" with their own verdict; once all three have passed, one runner task drives the
// real window, pages and module dispatchers through the cases and leaves its result files
// directly in the test data root: "smoke-result.json" after a full pass, "smoke-error.txt" with
// the first failure, or "smoke-timeout.txt" after a hang. Page scripts hand their findings back
// by invoking the self-test actions of handle_action, which write result files the runner waits
// for; those files are the only hand-over between the pages and the runner.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace app {

class Shell;

using SmokeJson = nlohmann::ordered_json;

// The program arguments of the self-test: the Claude page's handshake, and the second launch.
inline constexpr std::string_view kClaudeSmokeArgument = "--ostrel-smoke-test";
inline constexpr std::string_view kSecondInstanceArgument = "--second-instance-check";

// ---------------------------------------------------------------------------------------------
// Self-test actions of handle_action

// What the self-test actions need besides the shell: where the files go, how the runner starts
// and how the program is asked to end.
struct SmokeHooks {
    std::filesystem::path root;             // the test data root
    std::function<void()> start_runner;     // starts smoke_test_task as a task of its own
    std::function<void(int status)> exit;   // asks the application to exit
};

// Performs "smoke-ready", "smoke-open-topup", "smoke-composer-state", "smoke-account-state" and
// "smoke-cache-state"; nothing for any other action.
std::optional<core::Status> smoke_action(Shell& shell, const SmokeHooks& hooks, const std::string& action,
                                         const SmokeJson& payload);

// The decimal text of a check id, which names a result file: only a non-negative integer is one.
std::optional<std::string> check_id_text(const SmokeJson& check);
inline constexpr const char* kInvalidCheck = "Invalid account check";

// Test mode only: when this environment variable exists, the pages' reports are taken but the
// runner never starts, no report ends the program and the main watchdog is not armed (for tests
// that drive the program's window themselves).
inline constexpr const char* kSmokeRunnerOff = "MORVEL_TEST_NO_SELFTEST_RUN";

// In test mode: installs the self-test actions on the shell and starts the watchdogs (the main one
// always, the Claude handshake's when `args` hold kClaudeSmokeArgument and OSTREL_TEST_APPDATA
// is set). Nothing outside test mode.
void arm_smoke_test(Shell& shell, const std::vector<std::string>& args);

// ---------------------------------------------------------------------------------------------
// Result files

// Writes the file in place (created or truncated; not atomic).
core::Status write_result_file(const std::filesystem::path& path, std::string_view text);
// Removes a result file an earlier attempt may have left, so that only a fresh one can count.
core::Status remove_result_file(const std::filesystem::path& path);

enum class WaitOutcome { Passed, Failed, TimedOut };
struct ValueWait {
    WaitOutcome outcome = WaitOutcome::TimedOut;
    SmokeJson record;  // the file's JSON once it was read (Passed, Failed)
};
// Reads the file up to `attempts` times, `pause` apart, until it holds JSON; `member` of that
// object decides (true passes, anything else fails). A missing, unreadable or unparsable file
// counts as not yet written.
ValueWait wait_for_value(const std::filesystem::path& file, std::string_view member, int attempts,
                         std::chrono::milliseconds pause);
// One look: whether the file exists as a regular file.
bool result_file_present(const std::filesystem::path& file);

// ---------------------------------------------------------------------------------------------
// Case summaries (compact JSON, members in this order)

SmokeJson username_summary(const std::vector<SmokeJson>& width_records);
SmokeJson shared_account_summary(int ui_checks);
SmokeJson topup_navigation_summary();
SmokeJson web_content_recovery_summary(std::int32_t before_pid, std::int32_t after_pid);
SmokeJson balance_sync_summary();
SmokeJson smoke_result_summary();

// ---------------------------------------------------------------------------------------------
// Runner

// The password of the relay test server's accounts: a setting of the test run,
// MORVEL_TEST_ACCOUNT_PASSWORD, "quibzox" when it is unset or empty.
inline constexpr const char* kTestAccountPasswordVariable = "MORVEL_TEST_ACCOUNT_PASSWORD";
std::string test_account_password();

// Runs the cases in order; the first error ends the run with its text. After the last case
// writes "smoke-result.json" and asks to exit with status 0.
core::Status run_smoke_test(Shell& shell, const std::filesystem::path& root);
// Runs run_smoke_test; on an error writes it to "smoke-error.txt" and asks to exit with status 1.
void smoke_test_task(Shell& shell, const std::filesystem::path& root);

}  // namespace app
