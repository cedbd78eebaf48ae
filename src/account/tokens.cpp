/*
 * Handles the relay server's token endpoints. It lists all tokens page by page, builds token
 * bodies and batch-key bodies, and finds tokens and ids in listings. It also pulls key texts out
 * of the several answer shapes the server may send, and turns a key text into a route key that
 * carries kKeyPrefix.
 */
#include "account/tokens.hpp"

#include <cmath>

#include "account/request.hpp"
#include "account/text.hpp"
#include "core/json.hpp"

namespace account {
namespace {

using core::Json;

constexpr std::size_t kPageSize = 100;
// Together these cap a listing at 99 pages of 100, or 9,900 tokens.
constexpr int kLastPage = 99;

std::optional<std::int64_t> integer_of(const Json* v) {
    if (!v || !v->is_number_integer()) return std::nullopt;
    // An integer beyond the int64 range counts as no id, the same as a missing id.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v->get<std::int64_t>();
}

std::uint64_t total_of(const Json& data) {
    double total = core::json_f64(core::json_get(data, "total"));
    // The negated comparison also sends NaN to 0, which means the total is unknown.
    if (!(total > 0)) return 0;
    // Totals at or above the largest uint64 value saturate instead of overflowing the cast.
    if (total >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(total);
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

bool is_missing_key(const std::string& text) { return text.empty() || text == "sk" || text == kKeyPrefix; }

}  // namespace

core::Result<std::vector<Json>> list_account_tokens(AccountState& state, const core::HttpClient& client) {
    std::vector<Json> tokens;
    for (int page = 1; page <= kLastPage; ++page) {
        auto data = account_get_data(state, client, "GET",
                                     "/api/token/?p=" + std::to_string(page) + "&page_size=" + std::to_string(kPageSize));
        if (!data) return core::fail(data.error());
        const Json* list = core::json_first(*data, {"items", "data", "value"});
        // An answer whose data is a bare array is itself the list.
        if (!list && data->is_array()) list = &*data;
        std::size_t count = 0;
        if (list && list->is_array()) {
            count = list->size();
            tokens.insert(tokens.end(), list->begin(), list->end());
        }
        // A short page is the last one. Otherwise the total can stop the loop early: a total of
        // 200 ends it after page 2 without a third request.
        if (count < kPageSize) break;
        std::uint64_t total = total_of(*data);
        if (total != 0 && static_cast<std::uint64_t>(page) * kPageSize >= total) break;
    }
    return tokens;
}

core::Result<Json> fetch_token_key(AccountState& state, const core::HttpClient& client, std::int64_t id) {
    return account_get_data(state, client, "POST", "/api/token/" + std::to_string(id) + "/key");
}

Json token_body(const std::string& name, const std::string& group, TokenBodyOrder order,
                std::optional<std::int64_t> update_id) {
    Json body = Json::object();
    body["name"] = name;
    // The order only moves `group`: NameGroupFirst puts it after `name`, Codex puts it after
    // `allow_ips`, and any other order sets no group.
    if (order == TokenBodyOrder::NameGroupFirst) body["group"] = group;
    body["expired_time"] = -1;
    body["remain_quota"] = 0;
    body["unlimited_quota"] = true;
    body["model_limits_enabled"] = false;
    body["model_limits"] = "";
    body["allow_ips"] = "";
    if (order == TokenBodyOrder::Codex) body["group"] = group;
    body["cross_group_retry"] = false;
    // Only update bodies carry the id.
    if (update_id) body["id"] = *update_id;
    return body;
}

Json key_request_body(const std::vector<std::int64_t>& ids) {
    Json body = Json::object();
    body["ids"] = Json::array();
    for (auto id : ids) body["ids"].push_back(id);
    return body;
}

const Json* find_token_by_name(const std::vector<Json>& tokens, const std::string& name) {
    for (const Json& t : tokens) {
        const Json* n = core::json_get(t, "name");
        if (n && n->is_string() && n->get<std::string>() == name) return &t;
    }
    return nullptr;
}

std::optional<std::int64_t> token_id(const Json& token) { return integer_of(core::json_get(token, "id")); }

std::optional<std::string> batch_key_text(const Json& data, std::int64_t id, const std::string& name) {
    const Json* table = core::json_first(data, {"keys", "value"});
    if (!table) table = &data;
    if (table->is_array()) {
        for (const Json& entry : *table) {
            const Json* entry_id = core::json_get(entry, "id");
            // `token_id` is used only when the entry has no `id` at all.
            if (!entry_id) entry_id = core::json_get(entry, "token_id");
            const Json* entry_name = core::json_get(entry, "name");
            // The first entry that matches by id or by name supplies the key.
            bool same_id = integer_of(entry_id) == id;
            bool same_name = entry_name && entry_name->is_string() && entry_name->get<std::string>() == name;
            if (same_id || same_name) return core::json_text(core::json_first(entry, {"key", "token"}));
        }
        return std::nullopt;
    }
    if (table->is_object()) {
        // An object table is looked up by the decimal id first, then by the token name.
        const Json* entry = core::json_get(*table, std::to_string(id));
        if (!entry) entry = core::json_get(*table, name);
        if (!entry) return std::nullopt;
        // A string entry is the key itself; otherwise its `key` or `token` member is used.
        if (entry->is_string()) return entry->get<std::string>();
        return core::json_text(core::json_first(*entry, {"key", "token"}));
    }
    return std::nullopt;
}

std::optional<std::string> single_key_text(const Json& data) {
    const Json* key = core::json_first(data, {"key", "token"});
    if (key && key->is_string()) return key->get<std::string>();
    return std::nullopt;
}

std::optional<std::string> route_key(const std::string& text) {
    // For example, " abc " becomes kKeyPrefix + "abc". A text that is empty after trimming, or is
    // only "sk" or the prefix itself, gives nothing.
    std::string key = trim_space(text);
    if (is_missing_key(key)) return std::nullopt;
    if (starts_with(key, kKeyPrefix)) return key;
    return kKeyPrefix + key;
}

}  // namespace account
