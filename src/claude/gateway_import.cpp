/*
 * Imports the relay account's route tokens as gateway profiles and runs the page's long install
 * and import operations. run_claude_operation sends the busy, step, progress, status and toast
 * messages. For an import it holds the account lock and calls import_claude_routes. That call can
 * first run clear_earlier_import, then fetch_routes, which checks the groups, imports the tokens
 * with route rules and reads each route's model list over HTTP. It then checks the records against
 * claude_route_table and has write_routes send every file change to backup_claude_config in one
 * call. On success the app is reopened so the routes take effect.
 */
#include "claude/gateway_import.hpp"
#include "claude/installer.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "account/request.hpp"
#include "account/route_import.hpp"
#include "claude/config_backup.hpp"
#include "claude/desktop_app.hpp"
#include "claude/dispatcher.hpp"
#include "claude/gateway_profiles.hpp"
#include "core/json.hpp"
#include "core/sanitize.hpp"
#include "core/text.hpp"

namespace claude {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Model ids longer than this after trimming are skipped one by one; they never fail the import.
constexpr std::size_t kMaxModelIdBytes = 160;

// One imported route: the token's id as the server gave it, names, key and models.
struct RouteRecord {
    // Kept as the Json the server returned, so the route list written by write_routes holds the id
    // unchanged; key_id_text still requires its text to be all digits.
    Json id;
    std::string name;
    // Taken from claude_route_table by position in fetch_routes, not from the server's answer.
    std::string group;
    std::string key;
    std::vector<std::string> models;
};

// Dumps on one line with no indentation; invalid UTF-8 is replaced instead of throwing, so writing
// a file never fails on odd text from the server.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Gives an empty string both for a missing member and for a non-string one, so such names never
// match a route name.
std::string text_of(const Json& object, std::string_view key) {
    const Json* v = core::json_get(object, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// An all-whitespace or empty input gives an empty string; for example " a b \n" becomes "a b".
std::string trim_space(std::string_view text) {
    const char* ws = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(ws) - first + 1));
}

// For example {"a", "b"} with "、" gives "a、b"; an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
    return out;
}

// The routes' tokens on the relay server, their keys and model lists.
// `base` receives the relay's address without a trailing "/v1", the routes' base.
core::Result<std::vector<RouteRecord>> fetch_routes(const AppHandle& app, AppState& state,
                                                    account::AccountState& acct, std::string& base) {
    // The group check comes first, so an account lacking any required group fails before any token
    // is created or changed.
    auto groups = account::account_get_data(acct, state.client, "GET", "/api/user/self/groups");
    if (!groups) return core::fail(groups.error());
    if (auto missing = missing_claude_groups(*groups); !missing.empty())
        return core::fail("账号缺少所需分组：" + join(missing, "、"));

    // The key extractor turns the relay's key text into a route key and fails with the row's token
    // name when the key counts as missing.
    account::RouteImportRules rules{
        claude_route_table(), account::TokenBodyOrder::NameGroupFirst,
        [](const std::string& text, const account::RouteRow& row) -> core::Result<std::string> {
            if (auto key = claude_route_key(text)) return *key;
            return core::fail(std::string("没有获取到密钥：") + row.token_name);
        }};
    // A token named after the route's group (as an older release named them) is taken over.
    rules.find_existing = [](const std::vector<Json>& tokens, const account::RouteRow& row) -> const Json* {
        if (const Json* t = account::find_token_by_name(tokens, row.token_name)) return t;
        const std::string spaced = claude_spaced_name(row.group);
        for (const Json& t : tokens) {
            const Json* name = core::json_get(t, "name");
            if (name && name->is_string() && (*name == row.group || *name == spaced)) return &t;
        }
        return nullptr;
    };
    // A saved token is refused unless it has the row's group and no model limit: a true
    // model_limits_enabled or a non-empty model_limits string both fail the route.
    rules.check_saved = [](const Json* token, const account::RouteRow& row) -> core::Status {
        const auto refused = core::fail(std::string("后台未正确保存路线：") + row.token_name);
        if (!token || text_of(*token, "group") != row.group) return refused;
        const Json* limited = core::json_get(*token, "model_limits_enabled");
        if (limited && limited->is_boolean() && limited->get<bool>()) return refused;
        const Json* limits = core::json_get(*token, "model_limits");
        if (limits && limits->is_string() && !limits->get<std::string>().empty()) return refused;
        return {};
    };
    rules.ids_as_given = true;
    // The text core::json_text gives for the id must be non-empty and made only of ASCII digits,
    // so a numeric id 42 passes as "42", while "" or "4a" fail.
    rules.key_id_text = [](const account::ImportedRoute& route) -> core::Result<std::string> {
        std::string text = core::json_text(&route.id);
        if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return core::fail("令牌 ID 格式异常。");
        return text;
    };
    // An empty key from claude_key_text is still returned as a value here; import_claude_routes
    // later refuses a record whose key is empty.
    rules.key_lookup = [](const Json& table, const account::ImportedRoute& route, const std::string& id_text) {
        return std::optional<std::string>(claude_key_text(table, id_text, route.name));
    };

    std::vector<std::string> ignored_log;
    auto imported = account::import_route_tokens(acct, state.client, rules, ignored_log);
    if (!imported) return core::fail(imported.error());

    // The account's address is normalized, then one trailing "/v1" is dropped. For example host/v1
    // becomes host, and the models request below goes to host/v1/models.
    auto base0 = normalize_claude_base_url(acct.base_url);
    if (!base0) return core::fail(base0.error());
    base = *base0;
    if (base.size() >= 3 && base.compare(base.size() - 3, 3, "/v1") == 0) base.resize(base.size() - 3);

    std::vector<RouteRecord> records;
    // Pairs the imported routes with claude_route_table rows by index, so the group name and the
    // order depend on the imported list following the table's order.
    for (std::size_t i = 0; i < imported->size(); ++i) {
        const auto& route = (*imported)[i];
        const std::string group = claude_route_table()[i].group;
        core::HttpRequest request;
        request.url = base + "/v1/models";
        request.headers = {{"Authorization", "Bearer " + route.key}};
        auto answer = state.client.send(request);
        // The client words a transport failure in English; the page gets the sentence the other
        // pages give for it.
        if (!answer) return core::fail(core::sanitize_error_text(answer.error()));
        // Any status outside 200 to 299 fails the fetch and names the route's group.
        if (answer->status < 200 || answer->status > 299)
            return core::fail(group + " 模型读取失败（HTTP " + std::to_string(answer->status) + "）。");
        auto body = core::read_json(answer->body);
        if (!body) return core::fail("模型响应格式异常。");
        std::vector<std::string> models;
        const Json* data = core::json_get(*body, "data");
        // A missing or non-array "data" leaves the list empty, and the check below fails it. Ids
        // that are not strings, empty after trimming, too long or repeated are skipped, and the
        // first order is kept.
        if (data && data->is_array()) {
            for (const Json& entry : *data) {
                const Json* id = core::json_get(entry, "id");
                if (!id || !id->is_string()) continue;
                std::string model = trim_space(id->get<std::string>());
                if (model.empty() || model.size() > kMaxModelIdBytes || contains(models, model)) continue;
                models.push_back(std::move(model));
            }
        }
        if (models.empty()) return core::fail(group + " 没有返回可用模型。");
        log_claude_info(app, state, group + "：已读取 " + std::to_string(models.size()) + " 个模型");
        records.push_back({route.id, route.name, group, route.key, std::move(models)});
    }
    return records;
}

// Removes the settings an older release wrote for Claude Code from ~/.claude/settings.json.
core::Result<std::optional<std::string>> cleared_claude_settings(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::optional<std::string>();
    auto settings = read_json_object_or(path, Json::object());
    if (!settings) return core::fail(settings.error());
    settings->erase("model");
    if (auto env = settings->find("env"); env != settings->end() && env->is_object()) {
        for (const char* key : {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "ANTHROPIC_MODEL",
                                "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL",
                                "ANTHROPIC_DEFAULT_HAIKU_MODEL", "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY",
                                "CLAUDE_CODE_DISABLE_1M_CONTEXT"})
            env->erase(key);
        if (env->empty()) settings->erase("env");
    }
    return std::optional<std::string>(compact(*settings));
}

// Gathers the managed profile ids. These are the UUID of each route name variant, plus the
// UUID-shaped id of any entry named like a variant. Matching entries are removed from _meta.json,
// and appliedId is erased when it points at one. Each managed profile file and the token vault are
// listed with no new content, next to the rewritten meta and settings, in one backup_claude_config
// call.
core::Status clear_earlier_import(const AppHandle& app, AppState& state) {
    auto meta = read_claude_meta(state.config_library_dir);
    if (!meta) return core::fail(meta.error());
    const auto variants = claude_route_name_variants();
    std::set<std::string> managed;
    for (const auto& name : variants) managed.insert(claude_profile_uuid(name));
    Json* entries = meta->contains("entries") ? &(*meta)["entries"] : nullptr;
    if (entries && entries->is_array()) {
        for (const Json& entry : *entries) {
            const std::string id = text_of(entry, "id");
            // Only UUID-shaped ids join the set, so an entry with a route name but some other id
            // stays in entries and its file is untouched.
            if (contains(variants, text_of(entry, "name")) && is_uuid_text(id)) managed.insert(id);
        }
        Json kept = Json::array();
        for (const Json& entry : *entries) {
            const Json* id = core::json_get(entry, "id");
            if (!id || !id->is_string() || !managed.count(id->get<std::string>())) kept.push_back(entry);
        }
        *entries = std::move(kept);
    }
    if (const Json* applied = core::json_get(*meta, "appliedId");
        applied && applied->is_string() && managed.count(applied->get<std::string>()))
        meta->erase("appliedId");

    std::vector<ClaudeFileChange> changes;
    // The set orders and merges the ids, so each profile file appears once even when two names
    // give the same UUID.
    for (const auto& id : managed) changes.push_back({state.config_library_dir / (id + ".json"), std::nullopt});
    changes.push_back({state.config_library_dir / "_meta.json", compact(*meta)});
    changes.push_back({state.token_vault_path, std::nullopt});
    auto settings = cleared_claude_settings(state.claude_settings_path);
    if (!settings) return core::fail(settings.error());
    if (*settings) changes.push_back({state.claude_settings_path, **settings});

    // When the backup fails its status is returned as it is, and import_claude_routes passes that
    // error on without its reset wording.
    if (auto done = backup_claude_config(changes, std::nullopt); !done) return done;
    log_claude_info(app, state, "原有 API 配置已清除，正在重新导入。");
    return {};
}

// Rebuilds _meta.json's entries. Entries not managed by id or name are kept, and one entry per
// record is added, with the UUID of the record's token name as id and its group as name. It also
// writes a profile file per record, sets allowDevTools in each developer settings file and hands
// the whole set, with the token list, to backup_claude_config at once.
core::Status write_routes(AppState& state, const std::vector<RouteRecord>& records, const std::string& base) {
    auto meta = read_claude_meta(state.config_library_dir);
    if (!meta) return core::fail(meta.error());
    const auto variants = claude_route_name_variants();
    std::set<std::string> managed;
    for (const auto& name : variants) managed.insert(claude_profile_uuid(name));

    Json entries = Json::array();
    if (const Json* old = core::json_get(*meta, "entries"); old && old->is_array()) {
        for (const Json& entry : *old) {
            const Json* id = core::json_get(entry, "id");
            if (managed.count(core::json_text(id)) || contains(variants, text_of(entry, "name"))) continue;
            entries.push_back(entry);
        }
    }

    // Normalized again, which also refuses a user name or password in the address before it is
    // written into every profile.
    auto profile_base = normalize_claude_base_url(base);
    if (!profile_base) return core::fail(profile_base.error());
    std::vector<ClaudeFileChange> changes;
    Json token_list = Json::array();
    for (const auto& record : records) {
        const std::string id = claude_profile_uuid(record.name);
        changes.push_back({state.config_library_dir / (id + ".json"),
                           compact(gateway_profile(*profile_base, record.key, record.models))});
        Json entry = Json::object();
        entry["id"] = id;
        entry["name"] = record.group;
        entries.push_back(std::move(entry));

        Json item = Json::object();
        item["id"] = record.id;
        item["name"] = record.name;
        item["group"] = record.group;
        item["key"] = record.key;
        item["models"] = record.models;
        token_list.push_back(std::move(item));
    }

    // appliedId is kept only when it names one of the new entries and its profile file, as it is
    // on disk before this change is written, is complete. Otherwise it is reset to
    // default_applied_profile_id.
    bool keep_applied = false;
    if (const Json* applied = core::json_get(*meta, "appliedId"); applied && applied->is_string()) {
        const std::string id = applied->get<std::string>();
        for (const Json& entry : entries)
            if (text_of(entry, "id") == id) keep_applied = true;
        keep_applied = keep_applied && is_complete_gateway_profile(state.config_library_dir, id);
    }
    (*meta)["entries"] = std::move(entries);
    if (!keep_applied) (*meta)["appliedId"] = default_applied_profile_id();
    changes.push_back({state.config_library_dir / "_meta.json", compact(*meta)});

    // Other keys of each settings file are kept. A file that cannot be read stops the import
    // before anything is written.
    for (const auto& path : state.developer_settings_paths) {
        auto settings = read_json_object_or(path, Json::object());
        if (!settings) return core::fail(settings.error());
        (*settings)["allowDevTools"] = true;
        changes.push_back({path, compact(*settings)});
    }
    std::vector<std::string> row_names;
    for (const auto& row : claude_route_table()) row_names.emplace_back(row.token_name);
    // Profiles under the names that are not token names (groups, spaced groups and the two extra
    // names) are listed with no new content, so earlier profiles under those names do not linger.
    for (const auto& name : variants)
        if (!contains(row_names, name))
            changes.push_back({state.config_library_dir / (claude_profile_uuid(name) + ".json"), std::nullopt});
    changes.push_back({state.token_vault_path, std::nullopt});

    return backup_claude_config(changes, compact(token_list));
}

}  // namespace

// The relay hands out keys of random letters and digits without the prefix: one that happens to
// begin with "sk" is a whole key, so the prefix goes in front of all of it (dropping those two
// letters would make a key the relay refuses). The rule every importer shares.
std::optional<std::string> claude_route_key(const std::string& text) { return account::route_key(text); }

// The table is the member core::json_first finds among "keys" and "value", or the whole data. In
// an object it first looks up the id text, then the name; a string entry is the key itself, and
// any other entry gives its "key" or "value" text. For example {"keys": {"42": "abc"}} with id
// "42" gives "abc". Otherwise it scans the elements or values for a matching id text or name, and
// gives an empty string when none matches.
std::string claude_key_text(const Json& data, const std::string& id_text, const std::string& name) {
    const Json* table = core::json_first(data, {"keys", "value"});
    if (!table) table = &data;
    auto key_of = [](const Json& entry) { return core::json_text(core::json_first(entry, {"key", "value"})); };
    if (table->is_object()) {
        const Json* entry = core::json_get(*table, id_text);
        if (!entry) entry = core::json_get(*table, name);
        if (entry) return entry->is_string() ? entry->get<std::string>() : key_of(*entry);
    }
    if (table->is_array() || table->is_object()) {
        for (const Json& candidate : *table) {
            const Json* id = core::json_get(candidate, "id");
            if ((id && core::json_text(id) == id_text) || text_of(candidate, "name") == name) return key_of(candidate);
        }
    }
    return {};
}

// A failed clear returns its own error. Every later failure after a reset is reworded to say the
// old API was already cleared: the error passes through core::without_full_stop, goes inside the
// notice and is followed by a request to import again.
core::Status import_claude_routes(const AppHandle& app, AppState& state, account::AccountState& acct, bool reset) {
    if (reset)
        if (auto cleared = clear_earlier_import(app, state); !cleared) return cleared;
    auto wrap = [reset](const std::string& error) {
        if (!reset) return core::fail(error);
        return core::fail("旧 API 已清除，重新导入失败：" + std::string(core::without_full_stop(error)) +
                          "。请再次点击导入 API。");
    };

    std::string route_base;
    auto records = fetch_routes(app, state, acct, route_base);
    if (!records) return wrap(records.error());
    const auto& rows = claude_route_table();
    // Complete only when there is one record per table row, each row's token name matches by
    // position, and each record has a key and at least one model. Otherwise nothing is written.
    bool complete = records->size() == rows.size();
    for (std::size_t i = 0; complete && i < rows.size(); ++i) {
        const auto& r = (*records)[i];
        complete = r.name == rows[i].token_name && !r.key.empty() && !r.models.empty();
    }
    if (!complete) return wrap("六条路线的密钥或模型不完整，未写入配置。");

    if (auto written = write_routes(state, *records, route_base); !written) return wrap(written.error());
    return {};
}

void emit_claude_import_status(const AppHandle& app, const AppState& state) {
    Json message = Json::object();
    message["type"] = "import-status";
    message["importedCount"] = claude_imported_count(state.config_library_dir);
    emit_claude_message(app, message);
}

// An action starting with "install-" installs and opens the app; any other action imports. The
// choice also picks the page message type and the step id. Either way busy(false) is sent on both
// return paths, after the step and progress messages.
core::Status run_claude_operation(const AppHandle& app, AppState& state, const std::string& action) {
    const bool install = action.rfind("install-", 0) == 0;
    const char* operation = install ? "install-operation" : "api-operation";
    auto busy = [&](bool on) {
        Json message = Json::object();
        message["type"] = operation;
        message["busy"] = on;
        emit_claude_message(app, message);
    };
    auto step = [&](const char* step_state) {
        Json message = Json::object();
        message["type"] = "step";
        message["id"] = install ? "install-codex" : "import-api";
        message["state"] = step_state;
        emit_claude_message(app, message);
    };
    busy(true);
    step("running");

    bool imported = false;
    core::Status result;
    if (install) {
        auto context = claude_install_context(app, state);
        if (!context) {
            result = core::fail(context.error());
        } else if (auto installed = install_claude_app(*context); !installed) {
            result = core::fail(installed.error());
        } else if (auto shown = open_claude_app(*context, state, false); !shown) {
            result = core::fail(shown.error());
        } else {
            send_claude_status(app, "Claude 已安装，窗口已打开");
            log_claude_info(app, state, "官方 Claude 安装完成。");
        }
    } else {
        // The account lock is held through the whole import, network requests included, and
        // released at the end of this block, before the app is restarted.
        auto locked = state.account->lock();
        result = account::require_login(locked->logged_in);
        if (result) result = import_claude_routes(app, state, *locked, action == "reset-api-profiles");
    }
    // The restart is tried only after a successful import. If it fails the result turns into an
    // error, but imported stays true, so the step still shows success and the progress label says
    // only the restart failed.
    if (result && !install) {
        imported = true;
        emit_claude_import_status(app, state);
        send_claude_status(app, "API 已导入，正在重启 Claude…");
        log_claude_info(app, state, "六条 API 路线已导入，正在自动重启 Claude 并打开 Gateway 的 Code 界面。");
        core::Status opened;
        if (auto context = claude_install_context(app, state); !context) {
            opened = core::fail(context.error());
        } else if (auto shown = open_claude_app(*context, state, true); !shown) {
            opened = core::fail(shown.error());
        }
        if (!opened) {
            result = core::fail("六条 API 已导入，Claude 自动重启失败：" +
                                std::string(core::without_full_stop(opened.error())) + "。可点击“启动 Claude”重试。");
        } else {
            send_claude_status(app, "Claude 窗口已打开");
        }
    }

    if (result) {
        send_claude_progress(app, install ? "Claude 安装完成" : "API 已导入，Claude 已打开", 100, "", true, false);
        step("success");
        send_claude_toast(app, install ? "Claude 已安装，窗口已打开" : "六条路线已导入，Claude 已自动重启", false);
        busy(false);
        return {};
    }
    // Sent on failure too, because a reset may already have removed profiles and the page's count
    // must follow the disk.
    if (!install) emit_claude_import_status(app, state);
    step(imported ? "success" : "error");
    // The error is passed through core::redact_api_keys before it reaches the progress message.
    send_claude_progress(app, imported ? "API 已导入，Claude 重启失败" : "操作失败", 100,
                         core::redact_api_keys(result.error()), true, true);
    send_claude_status(app, imported ? "Claude 重启失败" : "操作失败");
    busy(false);
    return result;
}

}  // namespace claude
