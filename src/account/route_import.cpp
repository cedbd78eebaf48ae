/*
 * Imports a module's routes in three passes over one token listing each. First every row is
 * checked against the current listing, then each row's token is created (POST) or updated (PUT).
 * Next the tokens are listed again to find each row's saved token and id. Last, the keys are read
 * in one batch request, or one at a time when that request fails, and each is passed through the
 * module's key rule. The returned routes run parallel to rules.routes, and the loop that applies
 * the key rule depends on that.
 */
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
    // No request is sent while signed out.
    if (auto st = require_login(acct.logged_in); !st) return core::fail(st.error());

    auto listed = list_account_tokens(acct, client);
    if (!listed) return core::fail(listed.error());
    // Every row is checked before any write, so a conflicting token stops the import with nothing
    // created.
    if (rules.check_token) {
        for (const auto& row : rules.routes)
            if (const Json* existing = find_token_by_name(*listed, row.token_name))
                if (auto st = rules.check_token(*existing, row); !st) return core::fail(st.error());
    }
    if (rules.before_writes) rules.before_writes();
    for (const auto& row : rules.routes) {
        const Json* existing =
            rules.find_existing ? rules.find_existing(*listed, row) : find_token_by_name(*listed, row.token_name);
        // With update_existing false, an existing token is neither written nor logged.
        if (existing && !rules.update_existing) continue;
        Json body = token_body(row.token_name, row.group, rules.body_order);
        if (existing) {
            const Json* given = core::json_get(*existing, "id");
            // With ids_as_given the server's id is sent unchanged (a missing id becomes JSON
            // null); otherwise an id that is not an integer is sent as 0.
            if (rules.ids_as_given) body["id"] = given ? *given : Json();
            else body["id"] = (rules.id_of ? rules.id_of(*existing) : token_id(*existing)).value_or(0);
        }
        // A failure here ends the import, and the tokens written by earlier rows stay written.
        auto sent = account_get_data(acct, client, existing ? "PUT" : "POST", "/api/token/", body);
        if (!sent) return core::fail(sent.error());
        log.push_back(std::string(row.token_name) + (existing ? ":updated" : ":created"));
    }

    // The write answers are not read, so new tokens get their ids only from this second listing.
    auto relisted = list_account_tokens(acct, client);
    if (!relisted) return core::fail(relisted.error());
    std::vector<ImportedRoute> routes;
    std::vector<std::int64_t> ids;
    Json given_ids = Json::array();
    for (const auto& row : rules.routes) {
        const Json* t = find_token_by_name(*relisted, row.token_name);
        if (rules.check_saved)
            if (auto checked = rules.check_saved(t, row); !checked) return core::fail(checked.error());
        // check_saved sees a null token first and may end the import with its own text; if it lets
        // a null pass, the import still ends here.
        if (!t) return core::fail(std::string("创建后未找到令牌：") + row.token_name);
        if (rules.check_token)
            if (auto st = rules.check_token(*t, row); !st) return core::fail(st.error());
        const Json* given = core::json_get(*t, "id");
        const auto id = rules.id_of ? rules.id_of(*t) : token_id(*t);
        // A token whose id is not an integer gets token_id 0, while `id` keeps the value as given.
        routes.push_back({row.token_name, id.value_or(0), given ? *given : Json(), {}});
        ids.push_back(routes.back().token_id);
        given_ids.push_back(routes.back().id);
    }

    Json key_request = key_request_body(ids);
    // For example, tokens with ids "a1" and 7 send ["a1", 7] instead of [0, 7].
    if (rules.ids_as_given) key_request["ids"] = given_ids;
    auto id_text = [&](const ImportedRoute& r) -> core::Result<std::string> {
        if (rules.key_id_text) return rules.key_id_text(r);
        return std::to_string(r.token_id);
    };

    Json key_source;
    auto batch = account_get_data(acct, client, "POST", "/api/token/batch/keys", key_request);
    if (batch) {
        key_source = std::move(*batch);
    } else {
        // The batch error only goes into the log, after sanitize_error_text, and the import
        // continues.
        log.push_back("batch-keys-fallback:" + core::sanitize_error_text(batch.error()));
        key_source = Json::object();
        for (const auto& r : routes) {
            auto text = id_text(r);
            if (!text) return core::fail(text.error());
            auto answer = account_get_data(acct, client, "POST", "/api/token/" + *text + "/key");
            if (!answer) return core::fail(answer.error());
            // The table is keyed by the id text used in the path, which is the same text
            // key_lookup receives for this route.
            if (rules.single_key) {
                key_source[*text] = rules.single_key(*answer);
            } else if (rules.key_lookup) {
                const Json* key = core::json_first(*answer, {"key", "token"});
                key_source[*text] = key ? *key : Json();
            } else if (auto key = single_key_text(*answer)) {
                key_source[*text] = *key;
            }
        }
    }

    for (std::size_t i = 0; i < routes.size(); ++i) {
        std::optional<std::string> text;
        if (rules.key_lookup) {
            // Only the fallback checks the id's shape; the batch answer is looked up by its text.
            text = rules.key_lookup(key_source, routes[i], core::json_text(&routes[i].id));
        } else {
            text = batch_key_text(key_source, routes[i].token_id, routes[i].name);
        }
        // This applies only after a successful batch, because in the fallback every key was
        // already asked for alone.
        if (batch && rules.fetch_missing_keys && text.value_or("").empty()) {
            auto answer = fetch_token_key(acct, client, routes[i].token_id);
            if (!answer) return core::fail(answer.error());
            text = rules.single_key ? rules.single_key(*answer) : single_key_text(*answer);
        }
        // A key that was not found reaches the rule as "", and the rule decides whether that ends
        // the import.
        auto key = rules.key_rule(text.value_or(""), rules.routes[i]);
        if (!key) return core::fail(key.error());
        routes[i].key = std::move(*key);
    }
    return routes;
}

}  // namespace account
