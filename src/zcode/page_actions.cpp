/*
 * Carries out the ZCode page's actions on the account, the window, the browser and the app.
 * handle_zcode_action takes the payload's trimmed "action" text and runs the matching row of a
 * static table; each row calls a helper with the page handle, the shared AppState and the payload,
 * and a name with no row fails with a fixed text. Account steps hold the account lock only while
 * the account call runs and send page messages after releasing it. Balance refreshes run once on a
 * spawned task or repeatedly through zcode_balance_loop, and both report through report_refresh.
 */
#include <curl/curl.h>

#include <memory>

#include "account/operations.hpp"
#include "account/panel_actions.hpp"
#include "account/state.hpp"
#include "core/curl_url.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/url.hpp"
#include "modkit/balance_loop.hpp"
#include "platform/tools.hpp"
#include "zcode/dispatcher.hpp"
#include "zcode/installer.hpp"
#include "zcode/messages.hpp"
#include "zcode/process_control.hpp"
#include "zcode/route_import.hpp"

namespace zcode {
namespace {

using core::Json;

// Sent to the page in the settings message and shown in the check-update toast.
constexpr const char* kAppVersion = "1.0.2";
// Where new versions of this program are published.
constexpr const char* kMakerSite = "https://quenvar.top/morvelpro/";

// Sends the asset names, the saved settings with the stored password, the balance state, a status
// hint and a ready log line, in that order. It then starts one background balance refresh and
// always returns success.
core::Status ui_ready(const AppHandle& app, AppState& state) {
    Json assets = Json::object();
    assets["type"] = "assets";
    assets["appLogo"] = "app-logo.png";
    assets["supportQr"] = "support-qr.png";
    emit_zcode_message(app, assets);

    const Settings settings = state.settings_copy();
    Json message = Json::object();
    message["type"] = "settings";
    message["baseUrl"] = settings.base_url;
    message["username"] = settings.username;
    message["password"] = read_zcode_password();
    message["appVersion"] = kAppVersion;
    emit_zcode_message(app, message);

    emit_zcode_account_state(app, state);
    send_zcode_status(app, "登录后点击一键导入 API，自动配置八个分组及其模型。");
    write_zcode_log(app, "Tamblin macOS 已就绪。", "ok");
    start_zcode_balance_refresh(app, state.shared_from_this());
    return {};
}

// Without a window callback every window command succeeds and does nothing.
core::Status window_action(const AppHandle& app, WindowCommand command) {
    if (!app.window) return {};
    return app.window(command);
}

// Shared by login and register. The base URL comes from the payload or falls back to the saved
// one, and it must normalize before the account call runs under the account lock. Settings are
// saved, copied into state and the password stored only after that call succeeds, so a failed
// login changes none of the three.
core::Status account_action(const AppHandle& app, AppState& state, const Json& payload, bool register_flag) {
    const Settings current = state.settings_copy();
    auto base_url = core::normalize_service_url(zcode_payload_text(payload, "baseUrl", current.base_url));
    if (!base_url) return core::fail(base_url.error());
    const std::string username = zcode_payload_text(payload, "username", "");
    const Json* password_member = core::json_get(payload, "password");
    // Unlike the other fields, the password is not trimmed, so leading or trailing spaces stay
    // part of it.
    const std::string password =
        password_member && password_member->is_string() ? password_member->get<std::string>() : "";
    {
        auto locked = state.account->lock();
        core::Status done =
            register_flag
                ? account::account_register(*locked, state.client, *base_url, username, password,
                                            zcode_payload_text(payload, "email", ""),
                                            zcode_payload_text(payload, "verificationCode", ""),
                                            zcode_payload_text(payload, "affCode", ""))
                : account::account_login(*locked, state.client, *base_url, username, password);
        // Leaving here ends the lock's scope and skips all saving.
        if (!done) return done;
    }
    const Settings updated{*base_url, username};
    // The file is written before state.settings changes, so a failed write leaves memory matching
    // the file.
    if (auto saved = save_zcode_settings(state.settings_path, updated); !saved) return saved;
    {
        std::lock_guard lock(state.settings_lock);
        state.settings = updated;
    }
    // A failure here still reports the action as failed, though the settings are already saved.
    if (auto kept = save_zcode_password(password); !kept) return kept;
    if (register_flag) {
        Json message = Json::object();
        message["type"] = "register-ok";
        message["username"] = username;
        message["password"] = password;
        // Only registration echoes the new credentials back to the page.
        emit_zcode_message(app, message);
    }
    emit_zcode_account_state(app, state);
    send_zcode_toast(app, register_flag ? "注册成功，已自动登录" : "登录成功", false);
    start_zcode_balance_refresh(app, state.shared_from_this());
    return {};
}

// The base URL is passed trimmed but not normalized, unlike in account_action.
core::Status send_code(const AppHandle& app, AppState& state, const Json& payload) {
    const Settings current = state.settings_copy();
    {
        auto locked = state.account->lock();
        core::Status sent = account::send_verification_code(*locked, state.client,
                                                            zcode_payload_text(payload, "baseUrl", current.base_url),
                                                            zcode_payload_text(payload, "email", ""));
        if (!sent) return sent;
    }
    send_zcode_toast(app, "验证码已发送，请查收邮箱", false);
    return {};
}

// Always succeeds. The balance message sent afterwards shows the signed-out account.
core::Status logout(const AppHandle& app, AppState& state) {
    {
        auto locked = state.account->lock();
        account::account_logout(*locked);
    }
    emit_zcode_account_state(app, state);
    write_zcode_log(app, "已退出登录。", "info");
    return {};
}

// A failed refresh returns its error and sends no balance message.
core::Status refresh_now(const AppHandle& app, AppState& state) {
    {
        auto locked = state.account->lock();
        if (auto refreshed = account::refresh_balance(*locked, state.client); !refreshed) return refreshed;
    }
    emit_zcode_account_state(app, state);
    write_zcode_log(app, "余额已刷新。", "ok");
    return {};
}

// The three topup actions all come here, and the action name is passed through unchanged.
// host.emit captures app by reference, so it is valid only while this call runs.
core::Status topup(const AppHandle& app, AppState& state, const std::string& action, const Json& payload) {
    account::TopupHost host;
    host.emit = [&app](const Json& message) { emit_zcode_message(app, message); };
    host.open_payment_window = app.open_payment_window;
    // Failures reach the page as "topup-error"; the action itself succeeds.
    (void)account::run_topup_action(account::topup_rules("zcode"), *state.account, state.client, host, action,
                                    payload);
    return {};
}

}  // namespace

// The URL is parsed with libcurl, which accepts any scheme at this stage. Only http or https
// without a user name or password is then allowed, and libcurl's rebuilt form goes to the system
// open tool. An https address opens; a file: address or one carrying credentials fails before any
// tool runs.
core::Status open_zcode_site(const std::string& url) {
    core::CurlUrl parsed = core::make_curl_url();
    if (!parsed || url.empty() ||
        curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return core::fail("网页地址无效。");
    // No value means the part is absent, which is how the user and password checks below detect
    // credentials.
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* raw = nullptr;
        if (curl_url_get(parsed.get(), which, &raw, 0) != CURLUE_OK) return std::nullopt;
        std::string out = raw ? raw : "";
        curl_free(raw);
        return out;
    };
    const std::string scheme = part(CURLUPART_SCHEME).value_or("");
    if ((scheme != "http" && scheme != "https") || part(CURLUPART_USER) || part(CURLUPART_PASSWORD))
        return core::fail("只能打开 HTTP 或 HTTPS 地址。");
    // Falls back to the caller's text if libcurl cannot rebuild the full URL.
    const std::string target = part(CURLUPART_URL).value_or(url);
    auto ran = platform::run_tool("open", {target});
    // A tool that cannot start and one that exits unsuccessfully give the same message.
    if (!ran || !ran->success()) return core::fail("无法打开网页。");
    return {};
}

namespace {

using modkit::ActionGroup;
using Row = modkit::Action<ActionCall>;

// "check-update" and "download-update" are normally answered by the shell before they reach the
// module; the rows serve callers that dispatch to the module directly.
const ActionTable& table() {
    // A function-local static, built once on first use and shared by later calls. The rows that
    // carry true and ActionGroup::Launcher are the install, import and start actions; the other
    // rows keep modkit::Action's defaults.
    static const ActionTable rows{
        Row{"ui-ready", [](ActionCall& c) { return ui_ready(c.app, c.state); }},
        Row{"drag-window", [](ActionCall& c) { return window_action(c.app, WindowCommand::Drag); }},
        Row{"window-minimize", [](ActionCall& c) { return window_action(c.app, WindowCommand::Minimize); }},
        Row{"window-maximize", [](ActionCall& c) { return window_action(c.app, WindowCommand::ToggleMaximize); }},
        Row{"window-close", [](ActionCall& c) { return window_action(c.app, WindowCommand::Hide); }},
        Row{"login", [](ActionCall& c) { return account_action(c.app, c.state, c.payload, false); }},
        Row{"register", [](ActionCall& c) { return account_action(c.app, c.state, c.payload, true); }},
        Row{"send-code", [](ActionCall& c) { return send_code(c.app, c.state, c.payload); }},
        Row{"logout", [](ActionCall& c) { return logout(c.app, c.state); }},
        Row{"refresh-balance", [](ActionCall& c) { return refresh_now(c.app, c.state); }},
        Row{"open-topup", [](ActionCall& c) { return topup(c.app, c.state, c.action, c.payload); }},
        Row{"calculate-topup", [](ActionCall& c) { return topup(c.app, c.state, c.action, c.payload); }},
        Row{"create-topup-payment", [](ActionCall& c) { return topup(c.app, c.state, c.action, c.payload); }},
        Row{"open-site",
            [](ActionCall& c) {
                // Precedence is "url" first, then "href", then the saved base URL, so a payload
                // with neither member opens the service's site.
                const std::string fallback = zcode_payload_text(c.payload, "href", c.state.settings_copy().base_url);
                return open_zcode_site(zcode_payload_text(c.payload, "url", fallback));
            }},
        Row{"check-update",
            [](ActionCall& c) {
                // Reports the built-in version only; nothing is fetched.
                send_zcode_toast(c.app, std::string("当前版本 v") + kAppVersion, false);
                return core::Status{};
            }},
        Row{"download-update", [](ActionCall&) { return open_zcode_site(kMakerSite); }},
        Row{"clear-logs", [](ActionCall&) { return core::Status{}; }},
        Row{"download-zcode", [](ActionCall& c) { return install_zcode(c.app, c.state); }, true,
            ActionGroup::Launcher},
        Row{"import-api", [](ActionCall& c) { return import_zcode_routes(c.app, c.state, c.action); }, true,
            ActionGroup::Launcher},
        Row{"reset-api-profiles", [](ActionCall& c) { return import_zcode_routes(c.app, c.state, c.action); }, true,
            ActionGroup::Launcher},
        Row{"start-zcode", [](ActionCall& c) { return restart_zcode(c.app, c.state, false); }, true,
            ActionGroup::Launcher},
        Row{"restart-zcode", [](ActionCall& c) { return restart_zcode(c.app, c.state, true); }, true,
            ActionGroup::Launcher},
    };
    return rows;
}

// Used for any name without a row, including the empty name a payload gets when it has no string
// "action".
core::Status unknown_action(ActionCall&) { return core::fail("未识别的操作。"); }

}  // namespace

const ActionTable& zcode_actions() { return table(); }

// The action name is trimmed, so " login " still reaches the login row.
core::Status handle_zcode_action(const AppHandle& app, AppState& state, const Json& payload) {
    ActionCall call{app, state, payload, zcode_payload_text(payload, "action", "")};
    return table().run(call.action, call, unknown_action);
}

namespace {

// A pass that ran: a failure leaves one log line, a success sends the new balance.
void report_refresh(const AppHandle& app, AppState& state, const core::Status& refreshed) {
    if (!refreshed) {
        write_zcode_log(app, "余额刷新失败，可点击刷新重试。", "error");
        return;
    }
    emit_zcode_account_state(app, state);
}

}  // namespace

// Nothing is reported when refresh_when_signed_in returns no result; otherwise the outcome of the
// pass goes to report_refresh.
void zcode_balance_refresh(const AppHandle& app, AppState& state) {
    if (auto refreshed = modkit::refresh_when_signed_in(*state.account, state.client))
        report_refresh(app, state, *refreshed);
}

void start_zcode_balance_refresh(const AppHandle& app, std::shared_ptr<AppState> state) {
    // The lambda copies the app handle and holds the shared pointer, which keeps AppState alive
    // while the spawned task runs.
    core::spawn([app, state] { zcode_balance_refresh(app, *state); });
}

// With first_at_once false, the first pass waits a full period; ui-ready and login each start
// their own immediate refresh.
void zcode_balance_loop(const AppHandle& app, std::shared_ptr<AppState> state, std::chrono::milliseconds period) {
    modkit::run_balance_loop<AppState>(
        state, {period, /*first_at_once=*/false,
                [app](AppState& held, const core::Status& refreshed) { report_refresh(app, held, refreshed); }});
}

}  // namespace zcode
