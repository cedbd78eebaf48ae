// The account's API tokens on the relay server: listing, token bodies, key answers and the
// rules that turn a key text into a route key. The importers of the three modules build on these
// and hold the account lock across their whole sequence of requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/state.hpp"
#include "core/http.hpp"
#include "core/json_fwd.hpp"
#include "core/result.hpp"

namespace account {

inline constexpr const char* kKeyPrefix = "sk-";

// Every token of every page (100 per page, pages 1 to 99), in server order; the first error ends
// the listing.
core::Result<std::vector<core::Json>> list_account_tokens(AccountState& state, const core::HttpClient& client);

// The data of POST "/api/token/<id>/key".
core::Result<core::Json> fetch_token_key(AccountState& state, const core::HttpClient& client, std::int64_t id);

// Key order of a token body: the Codex importer writes `name` first and `group` late; the Claude
// and ZCode importers write `name`, `group`, then the rest.
enum class TokenBodyOrder { Codex, NameGroupFirst };
// The body of POST "/api/token/" (no id) or PUT "/api/token/" (with the existing token's id last).
core::Json token_body(const std::string& name, const std::string& group, TokenBodyOrder order,
                      std::optional<std::int64_t> update_id = std::nullopt);
// {"ids": [...]} for POST "/api/token/batch/keys".
core::Json key_request_body(const std::vector<std::int64_t>& ids);

// The first token whose `name` is a text equal to `name`, or nullptr.
const core::Json* find_token_by_name(const std::vector<core::Json>& tokens, const std::string& name);
// A token's `id` when it is a JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> token_id(const core::Json& token);

// The key text of one token in a batch-keys answer's data (tables under `keys` or `value`, or
// the data itself; an array matched by id/token_id or name, an object by id in decimal or name).
std::optional<std::string> batch_key_text(const core::Json& data, std::int64_t id, const std::string& name);
// The key text in a single-key answer's data: `key`, else `token`, when it is a text.
std::optional<std::string> single_key_text(const core::Json& data);

// Key text to route key, for every importer; nothing when the key counts as missing (empty, or
// only "sk" or "sk-" after trimming white space). A text that begins with "sk-" is the route key;
// any other text is a whole key, "sk-" is put in front of all of it. The relay hands out random
// keys of letters and digits without the prefix, so a key that merely begins with "sk" is kept
// whole rather than losing those letters.
std::optional<std::string> route_key(const std::string& text);

}  // namespace account
