// Every exchange with the relay server goes through account_request: fixed headers, the
// session's credentials, cookie keeping, access-token renewal and the server's envelope, with
// every failure turned into one finished sentence for the page. The caller holds the shared
// account's lock for the whole call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "account/state.hpp"
#include "core/http.hpp"
#include "core/json_fwd.hpp"
#include "core/result.hpp"

namespace account {

// A server number truncated toward zero; NaN gives 0 and values beyond the range saturate.
std::int64_t truncate_to_i64(double v);

// "Brisant/1.0.30 WebKitGTK macOS".
const std::string& account_user_agent();

// Sends method + path (query included) to `base_url` and returns the whole answer body as JSON
// (an empty body is an empty object). `authenticated` adds the session's headers, renews the
// access token when it is about to expire, retries once after a 401 with a renewed token and
// stores the session after success.
core::Result<core::Json> account_request(AccountState& state, const core::HttpClient& client,
                                         const std::string& base_url, const std::string& method,
                                         const std::string& path, const std::optional<core::Json>& body,
                                         bool authenticated);

// A signed-in request to the stored base URL; returns the answer's `data`, or the whole answer
// when it has none.
core::Result<core::Json> account_get_data(AccountState& state, const core::HttpClient& client,
                                          const std::string& method, const std::string& path,
                                          const std::optional<core::Json>& body);
core::Result<core::Json> account_get_data(AccountState& state, const core::HttpClient& client,
                                          const std::string& method, const std::string& path);

// "请先登录。" unless signed in.
core::Status require_login(bool logged_in);

// Renews the access token (only when it expires within 60 s, or always with `force`); does
// nothing without a token and a session id. A failure never signs out.
core::Status refresh_auth(AccountState& state, const core::HttpClient& client, bool force);

// The user text of a failed answer (status and parsed body; an empty object when there was none).
std::string http_status_message(long status, const core::Json& body);

// The session's cookies as a jar for the HTTP client, which keeps and sends them by the rules
// browsers use. cookie_header holds the jar's lines joined by line feeds; a header-style text
// stored by an earlier version ("a=1; b=2") counts as host-only cookies of base_url's host for
// every path.
core::CookieJar session_cookie_jar(const AccountState& state);
// Stores the jar in cookie_header.
void store_session_cookies(AccountState& state, const core::CookieJar& jar);

}  // namespace account
