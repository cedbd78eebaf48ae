#include "account/route_import.hpp"

#include <optional>
#include <utility>

#include "account/request.hpp"
#include "core/json.hpp"
#include "core/sanitize.hpp"

namespace account {

core::Result<std::vector<ImportedRoute>> import_route_tokens(AccountState& acct, const core::HttpClient& client,
                                                             const RouteImportRules& rules,
                                                             std::vector<std::string>& log) {
    using core::Json;
    if (auto st = require_login(acct.logged_in); !st) return core::fail(st.error());

    auto listed = list_account_tokens(acct, client);
    if (!listed) return core::fail(listed.error());
    for (const auto& row : rules.routes) {
        const Json* existing = find_token_by_name(*listed, row.token_name);
        std::optional<std::int64_t> update_id;
        if (existing) update_id = token_id(*existing).value_or(0);
        Json body = token_body(row.token_name, row.group, rules.body_order, update_id);
        auto sent = account_get_data(acct, client, existing ? "PUT" : "POST", "/api/token/", body);
        if (!sent) return core::fail(sent.error());
        log.push_back(std::string(row.token_name) + (existing ? ":updated" : ":created"));
    }

    auto relisted = list_account_tokens(acct, client);
    if (!relisted) return core::fail(relisted.error());
    std::vector<ImportedRoute> routes;
    std::vector<std::int64_t> ids;
    for (const auto& row : rules.routes) {
        const Json* t = find_token_by_name(*relisted, row.token_name);
        if (!t) return core::fail(std::string("创建后未找到令牌：") + row.token_name);
        routes.push_back({row.token_name, token_id(*t).value_or(0), {}});
        ids.push_back(routes.back().token_id);
    }

    Json key_source;
    auto batch = account_get_data(acct, client, "POST", "/api/token/batch/keys", key_request_body(ids));
    if (batch) {
        key_source = std::move(*batch);
    } else {
        log.push_back("batch-keys-fallback:" + core::sanitize_error_text(batch.error()));
        key_source = Json::object();
        for (const auto& r : routes) {
            auto answer = fetch_token_key(acct, client, r.token_id);
            if (!answer) return core::fail(answer.error());
            if (auto key = single_key_text(*answer)) key_source[std::to_string(r.token_id)] = *key;
        }
    }

    for (std::size_t i = 0; i < routes.size(); ++i) {
        auto text = batch_key_text(key_source, routes[i].token_id, routes[i].name);
        auto key = rules.key_rule(text.value_or(""), rules.routes[i]);
        if (!key) return core::fail(key.error());
        routes[i].key = std::move(*key);
    }
    return routes;
}

}  // namespace account
