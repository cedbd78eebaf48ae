/*
 * Turns page actions into calls. handle_claude_action looks the action name up in a static table
 * and runs its row with an ActionCall holding the app handle, shared state, payload and name;
 * names that are not listed fail with the unknown-operation message. Sign-in and registration take
 * the account lock and then the settings lock, and they emit the balance only after both are
 * released. Launch rows bracket their work with busy and idle launch-operation messages. Import,
 * reset and install rows go to run_claude_operation, and top-up rows go to the account top-up
 * action.
 */
#include "account/operations.hpp"
#include "account/panel_actions.hpp"
#include "account/state.hpp"
#include "claude/desktop_app.hpp"
#include "claude/dispatcher.hpp"
#include "claude/gateway_import.hpp"
#include "core/sanitize.hpp"
#include "core/text.hpp"
#include "modkit/balance.hpp"
#include "core/files.hpp"

namespace claude {
namespace {

using core::Json;

constexpr const char* kMakerSite = "https://quenvar.top/morvelpro/";

// This answers the page's first message with assets, saved settings, balance, import state and a
// status line, in that order.
core::Status ui_ready(const AppHandle& app, AppState& state) {
    Json assets = Json::object();
    assets["type"] = "assets";
    assets["appLogo"] = "app-logo.png";
    assets["supportQr"] = "support-qr.png";
    emit_claude_message(app, assets);
    {
        // The settings lock keeps a concurrent sign-in from changing baseUrl and username between
        // the two reads. A missing key is sent as null.
        std::lock_guard lock(state.settings_lock);
        Json message = Json::object();
        message["type"] = "settings";
        const Json* base = core::json_get(state.settings, "baseUrl");
        const Json* user = core::json_get(state.settings, "username");
        message["baseUrl"] = base ? *base : Json();
        message["username"] = user ? *user : Json();
        message["appVersion"] = "1.0.2";
        emit_claude_message(app, message);
    }
    emit_claude_message(app, modkit::current_balance_message(*state.account));
    emit_claude_import_status(app, state);
    send_claude_status(app, "M 芯片 Mac 启动器就绪");
    // A report that cannot be handed over is left to the handshake's watchdog.
    if (app.deliver_smoke_report) (void)app.deliver_smoke_report();
    return {};
}

// The self-test handshake's report; outside it the action is unknown.
core::Status smoke_report(const AppHandle& app, const Json& payload) {
    // Only a handshake run supplies the smoke_report callback.
    if (!app.smoke_report) return core::fail("未知操作。");
    const Json* ok = core::json_get(payload, "ok");
    // Only a JSON true counts as success; "ok": 1 or "ok": "true" reports failure.
    return app.smoke_report(ok && *ok == Json(true));
}

core::Status window_action(const AppHandle& app, WindowCommand command) {
    // A handle without a window callback fails with a message instead of calling an empty
    // function.
    if (!app.window) return core::fail("主窗口不可用。");
    return app.window(command);
}

// Sign-in and registration hold the account lock to the end: the settings write and the first
// balance refresh belong to the same exchange.
core::Status account_action(const AppHandle& app, AppState& state, const Json& payload, bool register_flag) {
    // Missing fields become empty strings or the default service address, so the account call
    // decides whether they are acceptable.
    const std::string base_url = core::json_string(payload, "baseUrl", account::kDefaultServiceUrl);
    const std::string username = core::json_string(payload, "username", "");
    const std::string password = core::json_string(payload, "password", "");
    Json balance;
    {
        auto locked = state.account->lock();
        core::Status done =
            register_flag
                ? account::account_register(*locked, state.client, base_url, username, password,
                                            core::json_string(payload, "email", ""),
                                            core::json_string(payload, "verificationCode", ""),
                                            core::json_string(payload, "affCode", ""))
                : account::account_login(*locked, state.client, base_url, username, password);
        // On failure nothing is saved or emitted.
        if (!done) return done;
        {
            std::lock_guard settings_lock(state.settings_lock);
            // The saved values come from the account after the call, not from the payload, and the
            // settings lock is taken inside the account lock.
            state.settings["baseUrl"] = locked->base_url;
            state.settings["username"] = locked->username;
            // A failed save returns after the account is already signed in, and no balance is
            // emitted.
            if (auto saved = write_claude_json(state.data_dir / "settings.json", state.settings); !saved)
                return saved;
        }
        // A failed refresh also returns before any balance is sent.
        if (auto refreshed = account::refresh_balance(*locked, state.client); !refreshed) return refreshed;
        balance = account::balance_payload(*locked);
    }
    // The balance goes out after the account lock is released.
    emit_claude_message(app, balance);
    if (register_flag) {
        Json message = Json::object();
        message["type"] = "register-ok";
        message["username"] = username;
        emit_claude_message(app, message);
    }
    send_claude_toast(app, register_flag ? "注册成功" : "登录成功", false);
    return {};
}

core::Status send_code(const AppHandle& app, AppState& state, const Json& payload) {
    {
        auto locked = state.account->lock();
        core::Status sent = account::send_verification_code(
            *locked, state.client, core::json_string(payload, "baseUrl", account::kDefaultServiceUrl),
            core::json_string(payload, "email", ""));
        // A failed send emits no result message; its error goes back to the caller.
        if (!sent) return sent;
    }
    Json message = Json::object();
    message["type"] = "send-code-result";
    message["success"] = true;
    emit_claude_message(app, message);
    send_claude_toast(app, "验证码已发送", false);
    return {};
}

core::Status logout(const AppHandle& app, AppState& state) {
    Json balance;
    {
        auto locked = state.account->lock();
        account::account_logout(*locked);
        // The payload is built under the same lock as the logout, so it reflects the signed-out
        // account.
        balance = account::balance_payload(*locked);
    }
    emit_claude_message(app, balance);
    return {};
}

core::Status open_maker_site() {
    auto ran = run_system_command("/usr/bin/open", {kMakerSite});
    if (!ran) return core::fail(ran.error());
    return {};
}

// Shows Claude Desktop's gateway configuration folder (created when missing).
core::Status open_config_folder(const AppState& state) {
    // The folder shown is the parent of the library folder, not the library itself.
    const auto folder = state.config_library_dir.parent_path();
    if (folder.empty()) return core::fail("配置目录无效。");
    if (auto made = core::ensure_dir(folder); !made) return made;
    // A path that is not valid UTF-8 would change under utf8_valid, so it is refused rather than
    // passed to open.
    if (core::utf8_valid(folder.native()) != folder.native()) return core::fail("配置目录无效。");
    auto ran = run_system_command("/usr/bin/open", {folder.string()});
    if (!ran) return core::fail(ran.error());
    return {};
}

core::Status launch(const AppHandle& app, AppState& state, bool restart) {
    Json opening = Json::object();
    opening["type"] = "launch-operation";
    opening["busy"] = true;
    opening["restart"] = restart;
    emit_claude_message(app, opening);
    send_claude_status(app, restart ? "正在重启 Claude…" : "正在打开 Claude…");

    core::Status result;
    // Either step's failure keeps its error, and the closing message below goes out on both paths
    // so the page does not stay busy.
    if (auto context = claude_install_context(app, state); !context) {
        result = core::fail(context.error());
    } else if (auto shown = open_claude_app(*context, state, restart); !shown) {
        result = core::fail(shown.error());
    }

    Json closing = Json::object();
    closing["type"] = "launch-operation";
    closing["busy"] = false;
    emit_claude_message(app, closing);
    if (result) {
        send_claude_status(app, "Claude 窗口已打开");
        send_claude_progress(app, "Claude 窗口已打开", 100, "", true, false);
        return {};
    }
    send_claude_status(app, "Claude 启动失败");
    // API keys are removed from the error shown on the progress card, while the caller still
    // receives the full error.
    send_claude_progress(app, "Claude 启动失败", 100, core::redact_api_keys(result.error()), true, true);
    return result;
}

}  // namespace

namespace {

using modkit::ActionGroup;
using Row = modkit::Action<ActionCall>;

core::Status topup(ActionCall& c) {
    account::TopupHost host;
    // Page messages go through the app's emitter, and payment windows go through the app's own
    // callback.
    host.emit = [&app = c.app](const Json& message) { emit_claude_message(app, message); };
    host.open_payment_window = c.app.open_payment_window;
    // The page has its "topup-error"; the call fails too, so the error toast and log follow.
    return account::run_topup_action(account::topup_rules("claude"), *c.state.account, c.state.client, host, c.action,
                                     c.payload);
}

// The shell answers "check-update" and "download-update" itself; only the self-test's routing
// reaches their rows here.
const ActionTable& table() {
    // The table is built once on first use; a function-local static is initialized thread-safely
    // in C++.
    static const ActionTable rows{
        Row{"ui-ready", [](ActionCall& c) { return ui_ready(c.app, c.state); }},
        Row{"window-minimize", [](ActionCall& c) { return window_action(c.app, WindowCommand::Minimize); }},
        Row{"window-maximize", [](ActionCall& c) { return window_action(c.app, WindowCommand::ToggleMaximize); }},
        Row{"window-close", [](ActionCall& c) { return window_action(c.app, WindowCommand::Hide); }},
        Row{"drag-window", [](ActionCall& c) { return window_action(c.app, WindowCommand::Drag); }},
        Row{"login", [](ActionCall& c) { return account_action(c.app, c.state, c.payload, false); }, true},
        Row{"register", [](ActionCall& c) { return account_action(c.app, c.state, c.payload, true); }, true},
        Row{"send-code", [](ActionCall& c) { return send_code(c.app, c.state, c.payload); }},
        Row{"logout", [](ActionCall& c) { return logout(c.app, c.state); }, true},
        Row{"refresh-balance", [](ActionCall& c) { return refresh_claude_account(c.app, c.state); }},
        Row{"open-site", [](ActionCall&) { return open_maker_site(); }},
        Row{"check-update", [](ActionCall&) { return open_maker_site(); }},
        Row{"download-update", [](ActionCall&) { return open_maker_site(); }},
        Row{"open-codex-root", [](ActionCall& c) { return open_config_folder(c.state); }},
        Row{"open-topup", topup},
        Row{"calculate-topup", topup},
        Row{"create-topup-payment", topup},
        Row{"smoke-report", [](ActionCall& c) { return smoke_report(c.app, c.payload); }},
        Row{"clear-logs", [](ActionCall&) { return core::Status{}; }},
        Row{"import-api", [](ActionCall& c) { return run_claude_operation(c.app, c.state, c.action); }, true,
            ActionGroup::Launcher},
        Row{"reset-api-profiles", [](ActionCall& c) { return run_claude_operation(c.app, c.state, c.action); }, true,
            ActionGroup::Launcher},
        Row{"install-online", [](ActionCall& c) { return run_claude_operation(c.app, c.state, c.action); }, true,
            ActionGroup::Launcher},
        Row{"start-codex", [](ActionCall& c) { return launch(c.app, c.state, false); }, true, ActionGroup::Launcher},
        Row{"restart-codex", [](ActionCall& c) { return launch(c.app, c.state, true); }, true,
            ActionGroup::Launcher},
    };
    return rows;
}

// This is the fallback for any name missing from the table.
core::Status unknown_action(ActionCall&) { return core::fail("未知操作。"); }

}  // namespace

const ActionTable& claude_actions() { return table(); }

core::Status handle_claude_action(const AppHandle& app, AppState& state, const std::string& action,
                                  const core::Json& payload) {
    ActionCall call{app, state, payload, action};
    // Names missing from the table go to unknown_action, which fails with the unknown-operation
    // message.
    return table().run(action, call, unknown_action);
}

}  // namespace claude
