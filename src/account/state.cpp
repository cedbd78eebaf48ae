/*
 * Converts the account record to and from its stored JSON, builds the balance message and formats
 * money amounts. The Field enum indexes both the key names and the positions of the array form, so
 * the writer and the lenient reader agree on the order. text_field maps the string fields, and
 * read_field handles the others by type.
 */
#include "account/state.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "account/text.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace account {
namespace {

using core::Json;

// The stored keys, in order. The reader and the writer both walk this list.
enum Field {
    // The array form is read by position, so reordering these members changes which array element
    // fills which field.
    kLoggedIn, kBaseUrl, kUsername, kDisplayName, kUserId, kCookieHeader, kAccessToken,
    kAccessExpiresAt, kAuthSessionId, kQuota, kUsedQuota, kBalanceText, kUsedText, kRefreshedAt, kFieldCount
};
constexpr const char* kKeys[kFieldCount] = {
    "loggedIn", "baseUrl", "username", "displayName", "userId", "cookieHeader", "accessToken",
    "accessExpiresAt", "authSessionId", "quota", "usedQuota", "balanceText", "usedText", "refreshedAt"};

// Returns null for fields that are not strings, so read_field falls through to its typed switch.
std::string* text_field(AccountState& s, int f) {
    switch (f) {
        case kBaseUrl: return &s.base_url;
        case kUsername: return &s.username;
        case kDisplayName: return &s.display_name;
        case kUserId: return &s.user_id;
        case kCookieHeader: return &s.cookie_header;
        case kAccessToken: return &s.access_token;
        case kAuthSessionId: return &s.auth_session_id;
        case kBalanceText: return &s.balance_text;
        case kUsedText: return &s.used_text;
        case kRefreshedAt: return &s.refreshed_at;
        default: return nullptr;
    }
}

// One stored member into the state; a member of the wrong type keeps the default.
void read_field(AccountState& s, int f, const Json& v) {
    // A member of the wrong type leaves the default value; for example, a number stored under
    // "username" keeps "".
    if (std::string* text = text_field(s, f)) {
        if (v.is_string()) *text = v.get<std::string>();
        return;
    }
    switch (f) {
        case kLoggedIn:
            if (v.is_boolean()) s.logged_in = v.get<bool>();
            break;
        case kAccessExpiresAt:
            // Unsigned values above INT64_MAX and non-integers such as 1.5 are rejected, so the
            // expiry stays 0 (unknown) rather than wrapping.
            if (v.is_number_integer() &&
                (!v.is_number_unsigned() || v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())))
                s.access_expires_at = v.get<std::int64_t>();
            break;
        case kQuota:
            // Integers are accepted as well and are read as doubles.
            if (v.is_number()) s.quota = v.get<double>();
            break;
        case kUsedQuota:
            if (v.is_number()) s.used_quota = v.get<double>();
            break;
        default:
            break;
    }
}

// JSON cannot hold NaN or infinity, so they are stored as null, and reading null back fails
// is_number and keeps 0.
Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

// This resets the texts to "$--" as well as clearing the session fields.
void clear_account_state(AccountState& state) { state = AccountState{}; }

std::string format_usd(double usd) {
    if (!std::isfinite(usd)) usd = 0;
    char buf[512];
    // The 512-byte buffer leaves room for "%.2f" of the largest doubles, which print more than 300
    // integer digits.
    std::snprintf(buf, sizeof buf, usd >= 100 ? "%.2f" : "%.4f", usd);
    std::string text = buf;
    // For example, 1.5 prints "1.5000" and becomes "$1.5", 100 prints "100.00" and becomes "$100",
    // and 0 becomes "$0".
    if (text.find('.') != std::string::npos) {
        while (!text.empty() && text.back() == '0') text.pop_back();
        if (!text.empty() && text.back() == '.') text.pop_back();
    }
    return "$" + text;
}

void update_quota_texts(AccountState& state) {
    // For example, a quota of 1,000,000 is 2 dollars, shown as "$2".
    state.balance_text = format_usd(state.quota / kQuotaPerUsd);
    state.used_text = format_usd(state.used_quota / kQuotaPerUsd);
}

Json balance_payload(const AccountState& s) {
    Json j = Json::object();
    j["type"] = "balance";
    j["loggedIn"] = s.logged_in;
    j["username"] = core::visible_text(s.username);
    j["displayName"] = core::visible_text(s.display_name);
    j["balanceText"] = s.balance_text;
    j["usedText"] = s.used_text;
    j["quota"] = number_or_null(s.quota);
    j["usedQuota"] = number_or_null(s.used_quota);
    j["refreshedAt"] = s.refreshed_at;
    return j;
}

std::string account_state_json(const AccountState& s) {
    Json j = Json::object();
    j[kKeys[kLoggedIn]] = s.logged_in;
    j[kKeys[kBaseUrl]] = s.base_url;
    j[kKeys[kUsername]] = s.username;
    j[kKeys[kDisplayName]] = s.display_name;
    j[kKeys[kUserId]] = s.user_id;
    j[kKeys[kCookieHeader]] = s.cookie_header;
    j[kKeys[kAccessToken]] = s.access_token;
    j[kKeys[kAccessExpiresAt]] = s.access_expires_at;
    j[kKeys[kAuthSessionId]] = s.auth_session_id;
    j[kKeys[kQuota]] = number_or_null(s.quota);
    j[kKeys[kUsedQuota]] = number_or_null(s.used_quota);
    j[kKeys[kBalanceText]] = s.balance_text;
    j[kKeys[kUsedText]] = s.used_text;
    j[kKeys[kRefreshedAt]] = s.refreshed_at;
    return j.dump();
}

std::optional<AccountState> parse_account_state(std::string_view text) {
    auto read = core::read_json(text);
    // Only an object or an array is accepted, so a number or string at top level gives nothing.
    if (!read || !(read->is_object() || read->is_array())) return std::nullopt;
    const Json& j = *read;
    AccountState s;
    for (int f = 0; f < kFieldCount; ++f) {
        if (j.is_object()) {
            if (auto it = j.find(kKeys[f]); it != j.end()) read_field(s, f, *it);
        } else if (static_cast<std::size_t>(f) < j.size()) {
            read_field(s, f, j[static_cast<std::size_t>(f)]);
        }
    }
    return s;
}

}  // namespace account
