#include "zcode/route_import.hpp"

#include <algorithm>
#include <optional>

#include "account/request.hpp"
#include "account/route_import.hpp"
#include "account/text.hpp"
#include "account/tokens.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "zcode/messages.hpp"
#include "zcode/paths.hpp"
#include "zcode/provider_config.hpp"

namespace zcode {
namespace {

using core::Json;

const std::vector<account::RouteRow>& route_rows() {
    // Every name is a literal, so its data is a terminated text.
    static const std::vector<account::RouteRow> rows = [] {
        std::vector<account::RouteRow> out;
        for (std::string_view name : zcode_route_groups) out.push_back({name.data(), name.data()});
        return out;
    }();
    return rows;
}

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A token already named as a group must be bound to that group and enabled, with a usable id.
core::Status check_group_token(const Json& token, const account::RouteRow& row) {
    if (core::json_string(token, "group") != row.group || core::json_i64(token, "status") != 1)
        return core::fail(std::string("已有同名令牌的分组或状态不匹配，请在中转站确认：") + row.token_name);
    if (core::json_i64(token, "id") < 1) return core::fail("令牌信息不完整，未写入 ZCode。");
    return {};
}

// The key text of one key-table entry or single-key answer: a text as it is, else the first
// present of its `key`, `token` and `value` members as text.
std::string zcode_key_text(const Json& entry) {
    if (entry.is_string()) return entry.get<std::string>();
    return core::json_text(core::json_first(entry, {"key", "token", "value"}));
}

// The key text of token `id` (group `name`) in a batch-keys answer's data, or nothing.
std::optional<std::string> zcode_batch_key(const Json& data, std::int64_t id, const std::string& name) {
    const Json* table = core::json_first(data, {"keys", "value"});
    if (!table) table = &data;
    const Json* entry = nullptr;
    if (table->is_object()) {
        entry = core::json_get(*table, std::to_string(id));
        if (!entry) entry = core::json_get(*table, name);
        for (auto it = table->begin(); !entry && it != table->end(); ++it)
            if (it->is_object() && core::json_i64(*it, "id") == id) entry = &*it;
    } else if (table->is_array()) {
        for (const Json& element : *table) {
            const Json* element_name = core::json_get(element, "name");
            if (core::json_i64(element, "id") == id || (element_name && element_name->is_string() && *element_name == name)) {
                entry = &element;
                break;
            }
        }
    }
    if (!entry) return std::nullopt;
    return zcode_key_text(*entry);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(separator) : std::string()) + parts[i];
    return out;
}

// The groups of `zcode_route_groups` the account cannot use, in table order.
std::vector<std::string> missing_groups(const Json& groups) {
    std::vector<std::string> missing;
    for (std::string_view name : zcode_route_groups)
        if (!groups.is_object() || !core::json_get(groups, name)) missing.emplace_back(name);
    return missing;
}

// The group's model ids from the relay's model endpoint, with the key as bearer.
core::Result<std::vector<std::string>> read_group_models(const core::HttpClient& client, const std::string& base,
                                                         const std::string& group, const std::string& key) {
    core::HttpRequest request;
    request.url = base + "/models";
    request.headers = {{"Authorization", "Bearer " + key}};
    auto answer = client.send(request);
    if (!answer) return core::fail(group + " 模型列表读取失败，请检查网络。");
    if (answer->status < 200 || answer->status > 299)
        return core::fail(group + " 模型列表读取失败（HTTP " + std::to_string(answer->status) + "），未写入 ZCode。");
    auto parsed = core::read_json(answer->body);
    if (!parsed) return core::fail("模型列表格式异常，未写入 ZCode。");
    auto ids = zcode_model_ids(*parsed);
    if (ids.empty()) return core::fail(group + " 没有返回可用模型，未写入 ZCode。");
    return ids;
}

Json import_summary(const std::vector<GroupRoute>& routes) {
    Json groups = Json::array();
    for (const auto& r : routes) {
        Json entry = Json::object();
        entry["name"] = r.name;
        entry["count"] = r.models.size();
        groups.push_back(std::move(entry));
    }
    return groups;
}

// Steps with the account lock held: tokens, keys and model lists of the eight groups.
core::Result<std::vector<GroupRoute>> collect_routes(const AppHandle& app, AppState& state) {
    auto locked = state.account->lock();
    account::AccountState& acct = *locked;
    if (auto st = account::require_login(acct.logged_in); !st) return core::fail(st.error());

    auto groups = account::account_get_data(acct, state.client, "GET", "/api/user/self/groups");
    if (!groups) return core::fail(groups.error());
    if (auto missing = missing_groups(*groups); !missing.empty())
        return core::fail("账号无法使用以下中转站分组，请确认分组已开通：" + join(missing, "、"));

    account::RouteImportRules rules{route_rows(), account::TokenBodyOrder::NameGroupFirst,
                                    [](const std::string& text, const account::RouteRow&) { return zcode_route_key(text); }};
    rules.check_token = check_group_token;
    rules.update_existing = false;
    rules.fetch_missing_keys = true;
    // Ids may come as text ("17"); the batch answer's tables and the single-key answers come in
    // the shapes the relay's versions use.
    rules.id_of = [](const Json& token) -> std::optional<std::int64_t> { return core::json_i64(token, "id"); };
    rules.single_key = zcode_key_text;
    rules.key_lookup = [](const Json& table, const account::ImportedRoute& route, const std::string&) {
        return zcode_batch_key(table, route.token_id, route.name);
    };
    rules.before_writes = [&app] { write_zcode_log(app, "正在准备八个分组的 API…", "info"); };
    std::vector<std::string> ignored_log;  // a failed batch request falls back silently
    auto imported = account::import_route_tokens(acct, state.client, rules, ignored_log);
    if (!imported) return core::fail(imported.error());

    std::string base = acct.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    base += "/v1";
    const core::HttpClient models_client{core::HttpClientOptions{std::chrono::seconds(45), std::chrono::seconds(10), 0}};

    std::vector<GroupRoute> routes;
    for (const auto& route : *imported) {
        auto models = read_group_models(models_client, base, route.name, route.key);
        if (!models) return core::fail(models.error());
        write_zcode_log(app, route.name + "：已读取 " + std::to_string(models->size()) + " 个模型", "ok");
        if (route.name == "R丨Grok-3" || route.name == "R丨Grok-4") {
            if (std::find(models->begin(), models->end(), "grok-4.7") == models->end()) models->push_back("grok-4.7");
        }
        routes.push_back(GroupRoute{route.name, route.name, route.key, base, std::move(*models)});
    }
    return routes;
}

}  // namespace

core::Result<std::string> zcode_route_key(const std::string& text) {
    const std::string key = account::trim_space(text);
    const std::string lower = ascii_lower(key);
    if (lower.empty() || lower == "sk" || lower == account::kKeyPrefix)
        return core::fail("未能获取完整 API 密钥，未写入 ZCode。");
    if (lower.rfind(account::kKeyPrefix, 0) == 0) return key;  // the prefix in any case is kept as written
    // Any other text is a whole key: the relay's keys are random letters and digits and may
    // begin with the two prefix letters themselves, so nothing is taken off.
    return std::string(account::kKeyPrefix) + key;
}

std::vector<std::string> zcode_model_ids(const Json& answer) {
    std::vector<std::string> ids;
    const Json* data = core::json_get(answer, "data");
    if (!data || !data->is_array()) return ids;
    for (const Json& element : *data) {
        const Json* id = core::json_get(element, "id");
        if (!id || !id->is_string()) continue;
        std::string text = account::trim_space(id->get<std::string>());
        if (text.empty() || std::find(ids.begin(), ids.end(), text) != ids.end()) continue;
        ids.push_back(std::move(text));
    }
    return ids;
}

core::Status import_zcode_routes(const AppHandle& app, AppState& state, const std::string& action) {
    const modkit::PageMessages page = zcode_messages(app);
    page.step("import-api", "running");

    auto routes = collect_routes(app, state);  // the account lock is released on return
    if (!routes) return core::fail(routes.error());

    auto home = zcode_user_home();
    if (!home) return core::fail(home.error());
    const std::filesystem::path config_path = zcode_config_path(*home);
    const Json summary = import_summary(*routes);

    core::Result<std::optional<std::filesystem::path>> written = core::fail("配置保存失败。");
    try {
        written = write_zcode_provider_config(config_path, *routes);
    } catch (const std::exception&) {
        return core::fail("配置保存失败。");
    }
    if (!written) return core::fail(written.error());

    Json complete = Json::object();
    complete["type"] = "import-complete";
    complete["groups"] = summary;
    emit_zcode_message(app, complete);
    page.step("import-api", "success");
    send_zcode_status(app, "导入完成，请在 ZCode 内选择对应分组和模型。");
    send_zcode_toast(app, action == "reset-api-profiles" ? "八个分组已清除并重新导入" : "八个分组已配置到 ZCode", false);
    write_zcode_log(app, "供应商与模型已写入 ZCode。", "ok");
    return {};
}

}  // namespace zcode
