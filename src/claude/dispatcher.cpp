/*
 * Turns the Claude side's events into page messages and handles page actions from the shell's main
 * window. Every message goes through claude_messages, so API keys are redacted by kClaudeText.
 * Logs go both to the page and to an owner-only install log, with append failures reported once
 * until a later append succeeds. dispatch_claude_action checks the window and origin, then hands
 * the action to modkit's dispatcher with the shared busy flag, and failures become a redacted
 * toast and log line.
 */
#include "claude/dispatcher.hpp"

#include <fcntl.h>

#include <memory>
#include <optional>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <sys/stat.h>

#include "account/state.hpp"
#include "core/files.hpp"
#include "core/sanitize.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "core/unique_fd.hpp"
#include "core/url.hpp"
#include "modkit/balance.hpp"
#include "modkit/balance_loop.hpp"
#include "platform/webview.hpp"

namespace claude {
namespace {

// The page must be one of the shell's own: its scheme and host for embedded pages, or a
// loopback http(s) page.
bool own_origin(const std::string& url) {
    auto parts = core::url_scheme_and_host(url);
    if (!parts) return false;
    if (parts->scheme == platform::kAppScheme) return parts->host == platform::kAppHost;
    return (parts->scheme == "http" || parts->scheme == "https") && parts->host == "localhost";
}

}  // namespace

// Both text rules are redact_api_keys, so keys are removed from every kind of message sent through
// claude_messages.
const modkit::TextRules kClaudeText{core::redact_api_keys, core::redact_api_keys, true};

modkit::PageMessages claude_messages(const AppHandle& app) { return {app.emit, kClaudeText}; }

void emit_claude_message(const AppHandle& app, const core::Json& message) { claude_messages(app).raw(message); }

void send_claude_toast(const AppHandle& app, std::string_view text, bool error) {
    claude_messages(app).toast(text, error);
}

void send_claude_status(const AppHandle& app, std::string_view text) { claude_messages(app).status(text); }

void send_claude_progress(const AppHandle& app, std::string_view label, std::optional<double> percent,
                          std::string_view meta, bool done, bool error) {
    core::Json message = modkit::typed_message("progress");
    message["label"] = core::utf8_valid(label);
    // Whole percentages are written as integers (100, not 100.0).
    if (!percent) message["percent"] = nullptr;
    else if (std::trunc(*percent) == *percent && std::abs(*percent) < 1e15)
        message["percent"] = static_cast<std::int64_t>(*percent);
    else message["percent"] = *percent;
    message["meta"] = core::utf8_valid(meta);
    message["indeterminate"] = !percent.has_value();
    message["done"] = done;
    message["error"] = error;
    emit_claude_message(app, message);
}

namespace {

// Appends one line to the install log (owner-only: it may hold paths and server answers).
core::Status append_install_log(const std::filesystem::path& folder, const std::string& entry) {
    if (auto made = core::ensure_dir(folder); !made) return made;
    const auto file = folder / "安装记录.log";
    // O_APPEND puts each entry at the end even if another writer appends too. O_NOFOLLOW refuses a
    // symbolic link in place of the log. The 0600 mode applies only when the file is created.
    const core::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return core::fail(core::os_error_text(errno));
    // A log left by an older release may be readable by others; it is ours to tighten.
    if (::fchmod(fd.get(), 0600) != 0) return core::fail(core::os_error_text(errno));
    if (int err = core::write_all(fd.get(), entry)) return core::fail(core::os_error_text(err));
    return {};
}

}  // namespace

void write_claude_log(const AppHandle& app, const AppState& state, std::string_view text, std::string_view level) {
    const std::string line = core::redact_api_keys(text);
    claude_messages(app).log(text, level);

    // Each entry is one line with a local RFC 3339 timestamp, and its text is redacted before it
    // reaches the file.
    const std::string entry = "[" + core::rfc3339_local(std::chrono::system_clock::now()) + "] " + line + "\n";
    auto appended = append_install_log(state.data_dir / "diagnostics", entry);
    // The log never fails an action, but a log that stops growing is said once on the page (and
    // again after it worked in between), so the user knows where the record ends.
    if (appended) {
        // A success clears the flag, so the next failure is reported again.
        state.install_log_failing.store(false);
    } else if (!state.install_log_failing.exchange(true)) {
        claude_messages(app).log("无法写入安装记录（diagnostics/安装记录.log）：" + appended.error(), "error");
    }
}

void log_claude_info(const AppHandle& app, const AppState& state, std::string_view text) {
    write_claude_log(app, state, text, "info");
}

core::Status refresh_claude_account(const AppHandle& app, AppState& state) {
    core::Json message;
    {
        // The payload is built under the account lock, then sent after the lock is released, so
        // emitting never holds the lock.
        auto locked = state.account->lock();
        if (auto refreshed = account::refresh_balance(*locked, state.client); !refreshed) return refreshed;
        message = account::balance_payload(*locked);
    }
    emit_claude_message(app, message);
    return {};
}

void claude_balance_refresh_task(const AppHandle& app, std::shared_ptr<AppState> state,
                                 std::chrono::milliseconds period) {
    // Quiet: a failed pass shows nothing.
    modkit::run_balance_loop<AppState>(state, {period, /*first_at_once=*/false,
                                               [app](AppState& held, const core::Status& refreshed) {
                                                   if (refreshed)
                                                       emit_claude_message(
                                                           app, modkit::current_balance_message(*held.account));
                                               }});
}

core::Status dispatch_claude_action(const AppHandle& app, const std::string& window_label,
                                    const std::string& window_url, AppState& state, const core::Json& payload) {
    // Requests from any window other than "main", or from a page outside the shell's origins, are
    // refused before the action is read.
    if (window_label != "main" || !own_origin(window_url)) return core::fail("无法处理该窗口的请求。");
    const std::string action = core::json_string(payload, "action");
    modkit::DispatchRules rules;
    rules.busy = &state.busy_flag;
    rules.busy_text = "正在处理，请等待完成。";
    // The error is redacted once, and that text is used for the toast, the log and the returned
    // failure.
    rules.failed = [&](const modkit::ActionInfo&, const std::string& error) -> core::Status {
        const std::string text = core::redact_api_keys(error);
        send_claude_toast(app, text, true);
        write_claude_log(app, state, text, "error");
        return core::fail(text);
    };
    return modkit::dispatch_action(claude_messages(app), rules, claude_actions().info(action),
                                   [&] { return handle_claude_action(app, state, action, payload); });
}

}  // namespace claude
