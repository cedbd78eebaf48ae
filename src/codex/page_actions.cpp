/*
 * Turns the Codex page's action messages into work. handle_codex_action reads the payload's
 * `action` name and runs the matching row of a static table, falling back to a logging handler for
 * names the table lacks. Handlers take the app handle, the shared AppState and the payload; they
 * reach the account, vault and settings only under those parts' own locks, and report back through
 * emitted messages, status lines, toasts and log lines. Route and mode switches share one order:
 * read the vault under its lock, fetch models without it, stop Codex, change the vault under the
 * lock again, publish a snapshot, then relaunch Codex with restart and prepared set.
 */
#include "codex/page_actions.hpp"
#include "codex/dmg_download.hpp"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "account/operations.hpp"
#include "account/store.hpp"
#include "codex/app_state.hpp"
#include "codex/balance_loop.hpp"
#include "codex/cdp_session.hpp"
#include "codex/codex_files.hpp"
#include "codex/ccswitch_import.hpp"
#include "codex/codex_start.hpp"
#include "codex/conversation_actions.hpp"
#include "codex/page_messages.hpp"
#include "codex/page_monitor.hpp"
#include "codex/process_control.hpp"
#include "codex/route_import.hpp"
#include "codex/route_models.hpp"
#include "codex/settings_file.hpp"
#include "codex/vault.hpp"
#include "core/curl_url.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "platform/tools.hpp"

namespace codex {
namespace {

using core::Json;
namespace fs = std::filesystem;

// Wraps emit_codex_message for the helpers that take a message sink; the lambda holds its own copy
// of the handle.
CodexEmit page_emitter(const AppHandle& app) {
    return [app](const Json& message) { emit_codex_message(app, message); };
}

Json assets_message() {
    Json j = Json::object();
    j["type"] = "assets";
    j["appLogo"] = "app-logo.png";
    j["supportQr"] = "support-qr.png";
    return j;
}

// The page's settings form: the stored server, user name and port, the saved password so the form
// can be filled in, and the fixed version and name the page shows.
Json settings_message(const Settings& s, const std::string& password) {
    Json j = Json::object();
    j["type"] = "settings";
    j["baseUrl"] = s.base_url;
    j["username"] = s.username;
    j["password"] = password;
    j["debugPort"] = s.debug_port;
    j["appVersion"] = "1.0.2";
    j["appName"] = "Brisant macOS";
    return j;
}

// start-codex, restart-codex and the launch after a route or mode switch.
core::Status start_codex_action(const AppHandle& app, AppState& state, const Json& payload, bool restart,
                                bool prepared) {
    return start_codex(app, state, payload, restart, prepared);
}

core::Status ui_ready(const AppHandle& app, AppState& state) {
    // The page's settings (the account server among them) come first: the vault upkeep below may
    // wait on the keychain, up to the time a person has to answer its unlock prompt, and a page
    // without its settings would sign in to the built-in server meanwhile.
    emit_codex_message(app, assets_message());
    emit_codex_message(app, settings_message(state.settings_copy(), read_saved_password()));
    core::Status vault_read;  // the stored vault cannot be read or parsed: say so in the page log
    {
        std::lock_guard lock(state.vault.lock);
        // A failed upkeep ends start-up here, before the balance, the ready status and the vault
        // snapshot are sent.
        if (auto saved = vault_upkeep_at_page_start(state.vault.state); !saved) return saved;
        // Only the read result is copied out, so the log line below is written after the vault
        // lock is released.
        vault_read = state.vault.state.store_read;
    }
    push_codex_balance(app, state);
    send_codex_status(app, kReadyText);
    vault_snapshot(state.vault, page_emitter(app));
    write_codex_log(app, std::string("Brisant ") + kReadyText + "。", "ok");
    // A Damaged store carries its own message; any other read failure is logged with a note that
    // automatic saving is paused.
    if (!vault_read) {
        write_codex_log(app,
                        vault_read.kind() == core::ErrorKind::Damaged
                            ? vault_read.error()
                            : "无法读取钥匙串中保存的 API 令牌，已暂停自动保存以免覆盖：" + vault_read.error(),
                        "error");
    }
    bool signed_in = false;
    {
        // The flag is read under the account lock, which is released before the background refresh
        // starts.
        auto account = state.account->lock();
        signed_in = account->logged_in;
    }
    if (signed_in) quiet_balance_refresh_task(app, state.shared_from_this());
    return {};
}

core::Status window_action(const AppHandle& app, WindowCommand command) {
    // Without a window callback the request is a silent success.
    if (!app.window) return {};
    return app.window(command);
}

// The port the login form sent: a JSON integer, else the stored port; then the usable-port rule.
std::uint16_t port_from_payload(const Json& payload, std::uint16_t current) {
    const Json* v = core::json_get(payload, "debugPort");
    // A missing, fractional or non-numeric port falls back to the stored one, which still goes
    // through usable_debug_port.
    if (!v || !v->is_number_integer()) return usable_debug_port(current);
    // Unsigned values are tested first because they also pass is_number_integer; one above 65535
    // becomes -1, so a value such as 70000 reaches usable_debug_port as -1 rather than being
    // narrowed.
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        return usable_debug_port(u > 65535 ? -1 : static_cast<std::int64_t>(u));
    }
    return usable_debug_port(v->get<std::int64_t>());
}

// Keeps what a sign-in the server accepted: the settings (the port only when given) and the
// password, which is deleted when empty unless `keep_empty` (registration stores it as typed).
core::Status remember_sign_in(AppState& state, const std::string& base_url, const std::string& username,
                              std::optional<std::uint16_t> debug_port, const std::string& password, bool keep_empty) {
    // The settings lock is held across both the settings save and the password write, so another
    // holder of the lock cannot interleave with them.
    std::lock_guard lock(state.settings_lock);
    Settings& s = state.settings;
    s.base_url = base_url;
    s.username = username;
    if (debug_port) s.debug_port = *debug_port;
    if (auto saved = save_codex_settings(state.settings_file(), s); !saved) return saved;
    // For example, a login with an empty password removes the stored one and succeeds, while a
    // registration with an empty password goes on to write it.
    if (password.empty() && !keep_empty) {
        delete_saved_password();
        return {};
    }
    return write_saved_password(password);
}

// A failed sign-in leaves the saved user name, password and settings as they were: they are
// only replaced once the server has accepted the sign-in.
core::Status login(const AppHandle& app, AppState& state, const Json& payload) {
    std::string base_url;
    std::string username;
    std::string password;
    std::uint16_t debug_port = 0;
    {
        // Missing fields fall back to the stored server and port, but the user name and password
        // fall back to empty rather than to the saved values.
        std::lock_guard lock(state.settings_lock);
        const Settings& s = state.settings;
        base_url = core::json_string(payload, "baseUrl", s.base_url);
        username = core::json_string(payload, "username", "");
        debug_port = port_from_payload(payload, s.debug_port);
        password = core::json_string(payload, "password", "");
    }
    write_codex_log(app, "正在登录。", "info");
    {
        // The account lock is held across the whole server exchange.
        auto account = state.account->lock();
        if (auto signed_in = account::account_login(*account, state.client, base_url, username, password); !signed_in)
            return signed_in;
    }
    // Login always passes a port (the payload's, or the stored one after the usable-port rule), so
    // the stored port can be rewritten by that rule even when the form left it alone.
    if (auto kept = remember_sign_in(state, base_url, username, debug_port, password, false); !kept) return kept;
    send_codex_toast(app, "登录成功", false);
    write_codex_log(app, "登录成功。", "ok");
    // The balance pushed now reflects the sign-in; the task then fetches a fresh one, and the
    // given text is its failure message.
    push_codex_balance(app, state);
    refresh_balance_task(app, state.shared_from_this(), "登录成功，但余额刷新失败");
    return {};
}

core::Status register_account(const AppHandle& app, AppState& state, const Json& payload) {
    std::string base_url;
    std::string username;
    std::string password;
    {
        std::lock_guard lock(state.settings_lock);
        base_url = core::json_string(payload, "baseUrl", state.settings.base_url);
        username = core::json_string(payload, "username", "");
        password = core::json_string(payload, "password", "");
    }
    {
        auto account = state.account->lock();
        // The email, verification code and `affCode` are read straight from the payload, as empty
        // strings when missing.
        auto registered = account::account_register(
            *account, state.client, base_url, username, password, core::json_string(payload, "email", ""),
            core::json_string(payload, "verificationCode", ""), core::json_string(payload, "affCode", ""));
        if (!registered) return registered;
    }
    // No port is passed, so registration keeps the stored port; the password is stored even when
    // it is empty.
    if (auto kept = remember_sign_in(state, base_url, username, std::nullopt, password, true); !kept) return kept;
    // The page receives the registered user name and password in a register-ok message.
    Json ok = Json::object();
    ok["type"] = "register-ok";
    ok["username"] = username;
    ok["password"] = password;
    emit_codex_message(app, ok);
    push_codex_balance(app, state);
    send_codex_toast(app, "注册成功，已自动登录", false);
    write_codex_log(app, "注册成功并已登录。", "ok");
    refresh_balance_task(app, state.shared_from_this(), "注册登录成功，但余额刷新失败");
    return {};
}

core::Status send_code(const AppHandle& app, AppState& state, const Json& payload) {
    // The server comes from the payload, else from a copy of the stored settings; nothing is
    // remembered after sending.
    const std::string base_url = core::json_string(payload, "baseUrl", state.settings_copy().base_url);
    const std::string email = core::json_string(payload, "email", "");
    {
        auto account = state.account->lock();
        if (auto sent = account::send_verification_code(*account, state.client, base_url, email); !sent) return sent;
    }
    send_codex_toast(app, "验证码已发送，请查收邮箱", false);
    write_codex_log(app, "验证码已发送。", "ok");
    return {};
}

core::Status logout(const AppHandle& app, AppState& state) {
    {
        auto account = state.account->lock();
        account::account_logout(*account);
    }
    // Sent after the logout so the page shows the signed-out state.
    push_codex_balance(app, state);
    write_codex_log(app, "已退出登录。", "info");
    return {};
}

core::Status refresh_balance_now(const AppHandle& app, AppState& state) {
    std::string balance;
    {
        auto account = state.account->lock();
        if (auto refreshed = account::refresh_balance(*account, state.client); !refreshed) return refreshed;
        // The text is copied under the lock so the log line can be written after the lock is
        // released.
        balance = account->balance_text;
    }
    push_codex_balance(app, state);
    write_codex_log(app, "余额已刷新：" + balance, "ok");
    return {};
}

core::Status open_codex_root() {
    auto folder = codex_home_dir();
    if (!folder) return core::fail(folder.error());
    // The folder is created first so the opener has something to show.
    if (auto made = core::ensure_dir(*folder); !made) return made;
    return platform::open_with_system(folder->string());
}

core::Status open_codex_config() {
    auto folder = codex_home_dir();
    if (!folder) return core::fail(folder.error());
    const fs::path file = *folder / "config.toml";
    std::error_code ec;
    // When config.toml is not found, an empty one is written first so the system opener gets an
    // existing file.
    if (!fs::exists(file, ec)) {
        if (!file.has_parent_path()) return core::fail("文件路径无效。");
        if (auto made = core::ensure_dir(file.parent_path()); !made) return made;
        if (auto written = core::write_atomic(file, ""); !written) return written;
    }
    return platform::open_with_system(file.string());
}

core::Status open_backup_folder(AppState& state) {
    // Created on demand, like the Codex folder.
    if (auto made = core::ensure_dir(state.backup_dir); !made) return made;
    return platform::open_with_system(state.backup_dir.string());
}

core::Status select_route(const AppHandle& app, AppState& state, const Json& payload) {
    const std::string id = core::json_string(payload, "profileId", "");
    if (id.empty()) return core::fail("未指定令牌。");
    Profile route;
    {
        std::lock_guard lock(state.vault.lock);
        // Reads the vault if it has not been read yet, so the lookup sees the stored routes.
        if (auto loaded = reload_unread_vault(state.vault.state); !loaded) return loaded;
        const VaultState& v = state.vault.state;
        const Profile* found = find_profile(v.profiles, id);
        // Choosing the route already in use in API mode is a no-op; in official mode the same id
        // still goes through a full switch.
        if (!v.official_mode && v.current_profile_id == id && found) return {};
        if (!found) return core::fail("目标令牌不存在，请重新导入。");
        // A copy is taken so the model fetch below can run without the vault lock.
        route = *found;
    }
    send_codex_status(app, "正在读取所选 API 的模型…");
    // Models are fetched before Codex is stopped, so a route whose models cannot be read leaves
    // Codex running as it was.
    auto models = fetch_route_models(route);
    if (!models) return core::fail(models.error());
    if (auto stopped = stop_codex(state.cdp_session, state.codex_app_path); !stopped) return stopped;
    {
        std::lock_guard lock(state.vault.lock);
        // The lock is taken again only for the activation, which receives the route together with
        // its fetched models.
        if (auto activated = activate_profile(state.vault.state, RouteWithModels{route, std::move(*models)});
            !activated)
            return activated;
    }
    vault_snapshot(state.vault, page_emitter(app));
    send_codex_toast(app, "令牌已切换，正在重新打开 Codex", false);
    return start_codex_action(app, state, payload, /*restart=*/true, /*prepared=*/true);
}

core::Status set_official_mode(const AppHandle& app, AppState& state, const Json& payload) {
    const Json* flag = core::json_get(payload, "enabled");
    // Only a JSON true enables; a missing, false or non-boolean value asks for API mode.
    const bool enabled = flag && flag->is_boolean() && flag->get<bool>();
    std::optional<Profile> route;
    {
        std::lock_guard lock(state.vault.lock);
        if (auto loaded = reload_unread_vault(state.vault.state); !loaded) return loaded;
        const VaultState& v = state.vault.state;
        // Asking for the mode already in effect changes nothing and does not restart Codex.
        if (v.official_mode == enabled) return {};
        if (!enabled) {
            // Leaving official mode returns to the last API route used, else to the first stored
            // route; with no routes the switch is refused.
            const Profile* last = find_profile(v.profiles, v.last_api_profile_id);
            if (!last && !v.profiles.empty()) last = &v.profiles.front();
            if (!last) return core::fail("当前没有可用 API，请先导入并选择令牌。");
            route = *last;
        }
    }
    send_codex_status(app, enabled ? "正在切换官方渠道…" : "正在读取最近使用的 API 模型…");
    // When enabling, `route` stays empty and is passed as it is; when disabling, the refreshed
    // result carries the route and models that activate_profile uses below.
    auto refreshed = refresh_route_models(route);
    if (!refreshed) return core::fail(refreshed.error());
    // As in select_route, Codex is stopped only after the model read has succeeded.
    if (auto stopped = stop_codex(state.cdp_session, state.codex_app_path); !stopped) return stopped;
    {
        std::lock_guard lock(state.vault.lock);
        VaultState& v = state.vault.state;
        if (enabled) {
            // Within the lock, remember_official_auth runs before apply_official_mode; the vault
            // then records official mode with no current route and no pending replacement, and is
            // saved.
            remember_official_auth(v);
            if (auto applied = apply_official_mode(v, /*restore=*/true); !applied) return applied;
            v.official_mode = true;
            v.current_profile_id.clear();
            v.retired_profile_needs_replacement = false;
            if (auto saved = save_vault_state(v); !saved) return saved;
        } else {
            if (auto activated = activate_profile(v, **refreshed); !activated) return activated;
        }
    }
    vault_snapshot(state.vault, page_emitter(app));
    send_codex_toast(app, enabled ? "已打开官方账号登录" : "已恢复最近使用的 API", false);
    return start_codex_action(app, state, payload, /*restart=*/true, /*prepared=*/true);
}

core::Status stop_inject(const AppHandle& app, AppState& state) {
    // Codex is not stopped here; only the page session is closed.
    close_cdp_session(state.cdp_session);
    send_codex_status(app, "页面增强已停止");
    write_codex_log(app, "已停止 Codex 页面增强功能。", "info");
    return {};
}

core::Status import_routes(const AppHandle& app, AppState& state, bool reset) {
    {
        // The import merges into the stored routes: they must have been read first. Only the reset,
        // which replaces them all, may go on over a stored record that does not parse.
        std::lock_guard lock(state.vault.lock);
        auto loaded = reload_unread_vault(state.vault.state);
        if (!loaded && !(reset && loaded.kind() == core::ErrorKind::Damaged)) return loaded;
    }
    // The lock is released before the import, which receives the account, the vault holder, the
    // client and a page sink.
    RouteImportContext ctx{*state.account, state.vault, state.client, page_emitter(app)};
    return import_api_routes(ctx, reset);
}

core::Status topup(const AppHandle& app, const std::string& action, const Json& payload) {
    // The three top-up actions share this path; the app callback gets the action name to tell them
    // apart.
    if (!app.topup) return core::fail("充值功能暂不可用。");
    return app.topup(action, payload);
}

}  // namespace

// Only an address libcurl parses as absolute and whose scheme is http or https is opened. With no
// scheme-guessing flag, a bare host such as example.com fails to parse, and a parsed ftp or file
// address fails the scheme test.
core::Status open_site(std::string_view url) {
    constexpr const char* kOnlyWeb = "只能打开 HTTP 或 HTTPS 地址。";
    core::CurlUrl handle = core::make_curl_url();
    // A handle that cannot be made is reported with the same message as a bad address.
    if (!handle) return core::fail(kOnlyWeb);
    const std::string text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return core::fail(kOnlyWeb);
    char* scheme = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return core::fail(kOnlyWeb);
    const std::string scheme_text(scheme);
    // Strings handed out by curl_url_get are freed with curl_free once they have been copied.
    curl_free(scheme);
    if (scheme_text != "http" && scheme_text != "https") return core::fail(kOnlyWeb);
    char* normalised = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &normalised, 0) != CURLUE_OK) return core::fail(kOnlyWeb);
    // The address opened is curl's normalised form of the input, not the raw text.
    const std::string target(normalised);
    curl_free(normalised);
    return platform::open_with_system(target);
}

namespace {

using modkit::ActionGroup;
using Row = modkit::Action<ActionCall>;

// Built once, on first use, as a function-local static. Each row gives the action name and its
// handler, then optionally the exclusive flag and the group; rows that give neither take modkit's
// defaults. The top-up and conversation rows share handlers that branch on the action name carried
// in the call.
const ActionTable& table() {
    static const ActionTable rows{
        Row{"ui-ready", [](ActionCall& c) { return ui_ready(c.app, c.state); }},
        Row{"drag-window", [](ActionCall& c) { return window_action(c.app, WindowCommand::Drag); }},
        Row{"window-minimize", [](ActionCall& c) { return window_action(c.app, WindowCommand::Minimize); }, false,
            ActionGroup::Unblocked},
        Row{"window-maximize", [](ActionCall& c) { return window_action(c.app, WindowCommand::ToggleMaximize); },
            false, ActionGroup::Unblocked},
        Row{"window-close", [](ActionCall& c) { return window_action(c.app, WindowCommand::Hide); }, false,
            ActionGroup::Unblocked},
        Row{"login", [](ActionCall& c) { return login(c.app, c.state, c.payload); }},
        Row{"register", [](ActionCall& c) { return register_account(c.app, c.state, c.payload); }},
        Row{"send-code", [](ActionCall& c) { return send_code(c.app, c.state, c.payload); }},
        Row{"logout", [](ActionCall& c) { return logout(c.app, c.state); }},
        Row{"refresh-balance", [](ActionCall& c) { return refresh_balance_now(c.app, c.state); }},
        Row{"open-topup", [](ActionCall& c) { return topup(c.app, c.action, c.payload); }},
        Row{"calculate-topup", [](ActionCall& c) { return topup(c.app, c.action, c.payload); }},
        Row{"create-topup-payment", [](ActionCall& c) { return topup(c.app, c.action, c.payload); }},
        Row{"open-site",
            [](ActionCall& c) {
                // The page may send `url` or `href`; with neither, the account server's base URL
                // is opened after the same http/https check.
                return open_site(core::json_string(
                    c.payload, "url", core::json_string(c.payload, "href", c.state.settings_copy().base_url)));
            }},
        Row{"open-codex-root", [](ActionCall&) { return open_codex_root(); }},
        Row{"open-codex-config", [](ActionCall&) { return open_codex_config(); }},
        Row{"open-backup-folder", [](ActionCall& c) { return open_backup_folder(c.state); }},
        Row{"backup-conversations", [](ActionCall& c) { return run_conversation_action(c.app, c.state, c.action); }, false,
            ActionGroup::History},
        Row{"restore-conversations", [](ActionCall& c) { return run_conversation_action(c.app, c.state, c.action); }, false,
            ActionGroup::History},
        Row{"repair-conversation-sidebar",
            [](ActionCall& c) { return run_conversation_action(c.app, c.state, c.action); }, false,
            ActionGroup::History},
        Row{"import-api", [](ActionCall& c) { return import_routes(c.app, c.state, /*reset=*/false); }, true,
            ActionGroup::Launcher},
        Row{"reset-api-profiles", [](ActionCall& c) { return import_routes(c.app, c.state, /*reset=*/true); }, true,
            ActionGroup::Launcher},
        Row{"select-route", [](ActionCall& c) { return select_route(c.app, c.state, c.payload); }, true},
        Row{"set-official-mode", [](ActionCall& c) { return set_official_mode(c.app, c.state, c.payload); }, true},
        Row{"import-ccswitch-profiles", [](ActionCall& c) { return import_ccswitch_profiles(c.app, c.state); }, true},
        Row{"install-apple-silicon", [](ActionCall& c) { return download_codex_dmg(c.app); }, false,
            ActionGroup::Launcher},
        Row{"start-codex",
            [](ActionCall& c) { return start_codex_action(c.app, c.state, c.payload, /*restart=*/false, false); }, true,
            ActionGroup::Launcher},
        Row{"restart-codex",
            [](ActionCall& c) { return start_codex_action(c.app, c.state, c.payload, /*restart=*/true, false); }, true,
            ActionGroup::Launcher},
        Row{"stop-inject", [](ActionCall& c) { return stop_inject(c.app, c.state); }, true},
        Row{"clear-logs", [](ActionCall&) { return core::Status{}; }, false, ActionGroup::Unblocked},
    };
    return rows;
}

// An action this build does not know is logged, not failed.
core::Status unknown_action(ActionCall& c) {
    // A call with an empty action name is ignored without a log line.
    if (!c.action.empty()) write_codex_log(c.app, "暂不支持的操作：" + c.action, "error");
    return {};
}

}  // namespace

// Exposes the same static table the dispatcher below runs.
const ActionTable& codex_actions() { return table(); }

core::Status handle_codex_action(const AppHandle& app, AppState& state, const Json& payload) {
    // Names that are not in the table go to unknown_action instead of failing the call.
    ActionCall call{app, state, payload, core::json_string(payload, "action")};
    return table().run(call.action, call, unknown_action);
}

}  // namespace codex
