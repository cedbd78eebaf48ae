// The account operations every module page offers. Each takes the locked shared record and the
// module's HTTP client; the caller holds the account lock for the whole operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "account/state.hpp"
#include "core/http.hpp"
#include "core/json_fwd.hpp"
#include "core/result.hpp"

namespace account {

// Signs in at `base_url` (the address typed in the page). A sign-in to another server than the
// stored one starts from an empty cookie jar, so cookies never travel from one server to
// another; if it fails, the current server's cookies are kept.
core::Status account_login(AccountState& state, const core::HttpClient& client, const std::string& base_url,
                           const std::string& username, const std::string& password);

// Registers with the e-mail code, then signs in.
core::Status account_register(AccountState& state, const core::HttpClient& client, const std::string& base_url,
                              const std::string& username, const std::string& password, const std::string& email,
                              const std::string& verification_code, const std::string& invitation_code);

core::Status send_verification_code(AccountState& state, const core::HttpClient& client,
                                    const std::string& base_url, const std::string& email);

// Time limit of each sign-out request to the server.
inline constexpr std::chrono::milliseconds kLogoutTimeout{1500};

// Ends the session on the server too, best effort: POST "/api/user/auth/logout" with the refresh
// session (newer servers) and GET "/api/user/logout" with the session cookie (older ones), each
// within kLogoutTimeout and without following redirects; the answers are not looked at.
void end_server_session(AccountState& state);

// Ends the server's session (end_server_session), then signs out locally and stores the
// signed-out state, whatever the server answered.
void account_logout(AccountState& state);

// Reads quota, used quota and the user's names; sets refreshed_at and last_refresh_ms.
core::Status refresh_balance(AccountState& state, const core::HttpClient& client);

core::Result<core::Json> fetch_topup_info(AccountState& state, const core::HttpClient& client);
// The amount to pay, as the server's text.
core::Result<std::string> calculate_topup_amount(AccountState& state, const core::HttpClient& client,
                                                 std::int64_t amount);

// The payment page to open, with the form it is posted: account/topup_payment.hpp.
struct TopupPayment;

// Form encoding of one value: letters, digits and "*-._" stay, a space becomes "+", every other
// byte "%XX".
std::string form_encode(const std::string& value);

}  // namespace account
