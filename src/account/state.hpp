// The one shared relay account: its record, the stored form, money texts and the balance message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_fwd.hpp"

namespace account {

// Fields in the order of the stored record (keys loggedIn, baseUrl, username, displayName, userId,
// cookieHeader, accessToken, accessExpiresAt, authSessionId, quota, usedQuota, balanceText,
// usedText, refreshedAt), then last_refresh_ms, which lives in memory only.
struct AccountState {
    bool logged_in = false;
    std::string base_url;        // server the session belongs to, normalised
    std::string username;
    std::string display_name;
    std::string user_id;         // sent as New-Api-User
    std::string cookie_header;   // "a=1; b=2", cookies of the server at base_url
    std::string access_token;
    std::int64_t access_expires_at = 0;  // Unix seconds; 0 or less: unknown
    std::string auth_session_id;         // sent as X-Auth-Session
    double quota = 0;                    // server units, 500000 per US dollar
    double used_quota = 0;
    std::string balance_text = "$--";
    std::string used_text = "$--";
    std::string refreshed_at;            // local time "%Y/%m/%d %H:%M:%S"
    std::int64_t last_refresh_ms = 0;    // last successful balance refresh; never stored or sent

    bool operator==(const AccountState&) const = default;
};

inline constexpr double kQuotaPerUsd = 500000;

// The signed-out state (also the record's default).
void clear_account_state(AccountState& state);
// balance_text and used_text from quota and used_quota.
void update_quota_texts(AccountState& state);
// "$" and the amount: 2 decimals from 100 on, else 4; trailing zeros and a bare "." removed;
// NaN and infinities count as 0.
std::string format_usd(double usd);

// The balance message every page shows; never carries the session's secrets.
core::Json balance_payload(const AccountState& state);

// Stored form: compact JSON of the fourteen stored fields in order.
std::string account_state_json(const AccountState& state);
// Lenient read: an object (missing or mistyped members take their defaults, unknown ones are
// ignored) or an array of the fields in order. Anything else gives nothing.
std::optional<AccountState> parse_account_state(std::string_view text);

}  // namespace account
