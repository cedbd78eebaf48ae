// The import every module runs to get its fixed routes from the relay account: list the
// account's tokens, create or update one token per route, list them again, and read the keys in
// one batch (one key at a time when the batch request fails). A module passes in its route
// table, the key order of its token bodies and its key rule; what it does with the keys (the
// route vault, the outside app's files) stays in the module.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "account/state.hpp"
#include "account/tokens.hpp"
#include "core/http.hpp"
#include "core/result.hpp"

namespace account {

struct RouteRow {
    const char* token_name;  // also the route's name
    const char* group;       // the relay server's group the token is bound to
};

struct RouteImportRules {
    const std::vector<RouteRow>& routes;
    TokenBodyOrder body_order;
    // The route key of a key text the server sent for the row's token; the error is the user
    // text that ends the import (a missing key).
    std::function<core::Result<std::string>(const std::string& text, const RouteRow& row)> key_rule;
};

struct ImportedRoute {
    std::string name;
    std::int64_t token_id = 0;
    std::string key;
};

// The routes in table order. Call it with the account lock held for the whole sequence. Adds
// its log lines ("<name>:created" / ":updated", "batch-keys-fallback:<cleaned error>") to `log`.
core::Result<std::vector<ImportedRoute>> import_route_tokens(AccountState& account, const core::HttpClient& client,
                                                             const RouteImportRules& rules,
                                                             std::vector<std::string>& log);

}  // namespace account
