// The import every module runs to get its fixed routes from the relay account: list the
// account's tokens, create or update one token per route, list them again, and read the keys in
// one batch (one key at a time when the batch request fails). A module passes in its route
// table, the key order of its token bodies and its key rule; what it does with the keys (the
// route vault, the outside app's files) stays in the module.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "account/state.hpp"
#include "account/tokens.hpp"
#include "core/http.hpp"
#include "core/json.hpp"  // ImportedRoute holds the token id as the server gave it
#include "core/result.hpp"

namespace account {

struct RouteRow {
    const char* token_name;  // also the route's name
    const char* group;       // the relay server's group the token is bound to
};

struct ImportedRoute {
    std::string name;
    std::int64_t token_id = 0;
    core::Json id;  // the token's `id` exactly as the server gave it
    std::string key;
};

struct RouteImportRules {
    const std::vector<RouteRow>& routes;
    TokenBodyOrder body_order;
    // The route key of a key text the server sent for the row's token; the error is the user
    // text that ends the import (a missing key).
    std::function<core::Result<std::string>(const std::string& text, const RouteRow& row)> key_rule;
    // Optional hooks; each one left empty keeps the common behaviour.
    // For importers that only create what is missing: a token already named as a row
    // must pass this check (the error ends the import). It runs for every row before any token
    // is created, and again on the tokens listed after the creation.
    std::function<core::Status(const core::Json& token, const RouteRow& row)> check_token = nullptr;
    // Existing tokens are updated (PUT) unless this is false; then they are left as they are.
    bool update_existing = true;
    // Called once the existing tokens passed their check, before the first token is written.
    std::function<void()> before_writes = nullptr;
    // A key the batch answer did not deliver is asked for alone (a failure ends the import),
    // instead of going to the key rule as missing.
    bool fetch_missing_keys = false;
    // The listed token a row updates; empty: the first whose `name` is the row's token name.
    std::function<const core::Json*(const std::vector<core::Json>& tokens, const RouteRow& row)> find_existing;
    // The check of a row's token (null when none carries its name) in the listing after the
    // create and update requests; an error ends the import. Empty: a missing token ends it with
    // "创建后未找到令牌：" and the name.
    std::function<core::Status(const core::Json* token, const RouteRow& row)> check_saved;
    // Token ids go to the server as it gave them (update bodies, the batch-keys body), not as
    // 64-bit integers.
    bool ids_as_given = false;
    // The id text of "/api/token/<id>/key" when the batch request failed; an error ends the
    // import. Empty: the token's integer id in decimal.
    std::function<core::Result<std::string>(const ImportedRoute& route)> key_id_text;
    // A listed token's id. Empty: token_id (a JSON integer only).
    std::function<std::optional<std::int64_t>(const core::Json& token)> id_of;
    // The key text of a single-key answer's data. Empty: single_key_text (`key`, else `token`,
    // when a text); with key_lookup set, the table built one key at a time then holds that
    // member as the server gave it.
    std::function<std::string(const core::Json& data)> single_key;
    // The key text of a route in the key table (the batch answer's data, or the table built one
    // key at a time: {"<id text>": key}). Empty: batch_key_text.
    std::function<std::optional<std::string>(const core::Json& table, const ImportedRoute& route,
                                             const std::string& id_text)>
        key_lookup;
};

// The routes in table order. Call it with the account lock held for the whole sequence. Adds
// its log lines ("<name>:created" / ":updated", "batch-keys-fallback:<cleaned error>") to `log`.
core::Result<std::vector<ImportedRoute>> import_route_tokens(AccountState& account, const core::HttpClient& client,
                                                             const RouteImportRules& rules,
                                                             std::vector<std::string>& log);

}  // namespace account
