/*
 * Sends the account server's JSON requests and carries the signed-in session in AccountState from
 * one request to the next. account_request does the core work: it checks sign-in, renews a
 * near-expiry access token through refresh_auth, builds the headers and a cookie jar from
 * state.cookie_header, and after a 401 retries once following a forced refresh. Each send writes
 * the jar back through store_session_cookies before its result is examined. A successful signed-in
 * request or refresh persists the session with save_account_session. http_status_message and
 * envelope_failure turn a status and body into the user's error text, and account_get_data unwraps
 * the "data" member.
 */
#include "account/request.hpp"

#include <cmath>
#include <limits>

#include "account/store.hpp"
#include "core/json.hpp"
#include "core/sanitize.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "core/url.hpp"

namespace account {
namespace {

using core::Json;

// Used for a 401 answer and for renewal failures passed on from the server.
constexpr const char* kSessionExpired = "登录会话已过期，请重新登录。";
constexpr const char* kBadAnswer = "服务器响应格式异常，请稍后重试。";

// The same six characters that isspace accepts in the "C" locale, with no dependence on the
// locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    // For all-space input, b reaches e and the result is empty.
    return s.substr(b, e - b);
}

// Cookies that are not plain visible text are dropped from a header-style stored text.
bool is_header_text(const std::string& v) {
    // Tab is allowed. Any other control byte, or any byte above 0x7e (UTF-8 included), rejects the
    // whole cookie.
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// A 2xx answer that still reports a failure: `success` false, or (as some servers answer the
// top-up requests) no `success` at all with `message` "error" and the reason in `data`.
std::optional<std::string> envelope_failure(long status, const Json& body) {
    // An empty answer reaches here as {} and has neither member, so it is no failure.
    if (!body.is_object()) return std::nullopt;
    auto success = body.find("success");
    if (success != body.end()) {
        // Only a literal false fails. true, 0 or a string all count as success, because nlohmann's
        // JSON does not compare numbers equal to booleans.
        if (*success == Json(false)) return http_status_message(status, body);
        return std::nullopt;
    }
    auto message = body.find("message");
    if (message == body.end() || *message != Json("error")) return std::nullopt;
    auto data = body.find("data");
    // {"message":"error","data":"x"} fails with "x" after visible_text and sanitizing. An empty or
    // non-string data falls back to the generic text with the status, for example "HTTP 200".
    if (data != body.end() && data->is_string() && !data->get<std::string>().empty())
        return core::sanitize_error_text(core::visible_text(data->get<std::string>()));
    return core::sanitize_error_text("请求失败（HTTP " + std::to_string(status) + "）。");
}

}  // namespace

// Truncates toward zero: 3.9 gives 3 and -3.9 gives -3. NaN gives 0, and values at or beyond ±2^63
// clamp, since casting those would be undefined behaviour.
std::int64_t truncate_to_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

const std::string& account_user_agent() {
    // A function-local static, built once; since C++11 its first initialisation is thread-safe.
    static const std::string ua = "Brisant/1.0.30 WebKitGTK macOS";
    return ua;
}

core::Status require_login(bool logged_in) {
    if (logged_in) return {};
    return core::fail("请先登录。");
}

std::string http_status_message(long status, const Json& body) {
    // 429 and 401 get fixed texts whatever the body says.
    if (status == 429) return "操作过于频繁，请稍后再试。";
    if (status == 401) return kSessionExpired;
    const Json* message = core::json_get(body, "message");
    // A 5xx answer with a usable message shows that message; without one it shows the generic
    // server text.
    if (status >= 500 && (!message || !message->is_string() || message->get<std::string>().empty()))
        return "服务器暂时异常，请稍后重试。";
    // "error" is consulted only when "message" is absent. {"message":1,"error":"e"} therefore
    // gives the generic "HTTP n" text, and 404 with {} gives "请求失败（HTTP 404）。".
    const Json* taken = message ? message : core::json_get(body, "error");
    std::string text = taken && taken->is_string() ? taken->get<std::string>()
                                                   : "请求失败（HTTP " + std::to_string(status) + "）。";
    return core::sanitize_error_text(core::visible_text(text));
}

core::CookieJar session_cookie_jar(const AccountState& state) {
    core::CookieJar jar;
    const std::string& stored = state.cookie_header;
    // There are two stored forms. Text containing a tab is the jar's own lines joined by newlines,
    // as store_session_cookies writes them. Anything else is read as a "name=value; name2=value2"
    // header.
    if (stored.find('\t') != std::string::npos) {
        std::size_t pos = 0;
        while (pos < stored.size()) {
            std::size_t end = stored.find('\n', pos);
            if (end == std::string::npos) end = stored.size();
            // Empty lines, such as a trailing newline, are skipped.
            if (end > pos) jar.push_back(stored.substr(pos, end - pos));
            pos = end + 1;
        }
        return jar;
    }
    auto origin = core::url_scheme_and_host(state.base_url);
    // Without a host in the base URL, header-form cookies cannot be scoped and the jar stays
    // empty.
    if (!origin || origin->host.empty()) return jar;
    std::string host = origin->host;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::size_t pos = 0;
    // The `<=` test processes the piece after the last ';'. "a=1; b=2" gives two session cookies
    // (expiry 0, path "/", not secure) for the host. The split is at the first '=', so "t=a=b" has
    // value "a=b". Pieces with no name are dropped.
    while (pos <= stored.size()) {
        std::size_t end = stored.find(';', pos);
        if (end == std::string::npos) end = stored.size();
        std::string piece = trim(stored.substr(pos, end - pos));
        auto eq = piece.find('=');
        if (eq != std::string::npos && eq > 0 && is_header_text(piece))
            jar.push_back(host + "\tFALSE\t/\tFALSE\t0\t" + piece.substr(0, eq) + "\t" + piece.substr(eq + 1));
        pos = end + 1;
    }
    return jar;
}

// Overwrites the stored text even with an empty jar, which clears it. After any send, the stored
// text is in jar form and is read by the tab branch next time.
void store_session_cookies(AccountState& state, const core::CookieJar& jar) {
    std::string text;
    for (const auto& line : jar) {
        if (!text.empty()) text += '\n';
        text += line;
    }
    state.cookie_header = text;
}

core::Status refresh_auth(AccountState& state, const core::HttpClient& client, bool force) {
    // Without a token or a session id there is nothing to renew, so this returns success.
    if (state.access_token.empty() || state.auth_session_id.empty()) return {};
    if (!force) {
        std::int64_t now = core::now_unix_s();
        // Unforced renewal happens only when the expiry is known and at most 60 seconds away. With
        // now = 1000, an expiry of 1050 renews, 1061 does not, and 0 does not.
        if (state.access_expires_at < 1 || state.access_expires_at > now + 60) return {};
    }
    auto base = core::normalize_service_url(state.base_url);
    if (!base) return core::fail(base.error());

    core::HttpRequest req;
    req.method = "POST";
    req.url = *base + "/api/user/auth/refresh";
    req.headers = {{"Accept", "application/json"},
                   {"Accept-Language", "zh-CN,zh;q=0.9"},
                   {"User-Agent", account_user_agent()},
                   {"Origin", *base},
                   {"Referer", *base + "/"},
                   {"Cache-Control", "no-cache, no-store"},
                   {"Pragma", "no-cache"},
                   {"Content-Type", "application/json"}};
    req.headers.emplace_back("X-Auth-Session", state.auth_session_id);
    req.body = "{}";
    core::CookieJar jar = session_cookie_jar(state);
    req.cookies = &jar;

    auto res = client.send(req);
    // Stored before the result is examined, so cookies set by a failed answer are kept.
    store_session_cookies(state, jar);
    if (!res) return core::fail(core::sanitize_error_text(res.error()));
    auto read = core::read_json(res->body);
    // An unparsable body gives kBadAnswer on 2xx; otherwise it gives the status text built from an
    // empty body.
    if (!read) return core::fail(is_2xx(res->status) ? kBadAnswer : http_status_message(res->status, Json::object()));
    const Json& body = *read;
    const Json* success = core::json_get(body, "success");
    if (!is_2xx(res->status) || !success || *success != Json(true))
        return core::fail(http_status_message(res->status, body));

    const Json* data_member = core::json_get(body, "data");
    Json data = data_member ? *data_member : Json::object();
    std::string token = core::json_text(core::json_first(data, {"access_token", "accessToken"}));
    // A success without a token fails before state is touched.
    if (token.empty()) return core::fail("刷新登录会话失败，请重新登录。");
    state.access_token = token;
    state.access_expires_at =
        truncate_to_i64(core::json_f64(core::json_first(data, {"access_expires_at", "accessExpiresAt"})));
    // The session id and user id change only when the answer carries non-empty ones.
    if (const Json* session = core::json_get(data, "session")) {
        std::string sid = core::json_text(core::json_first(*session, {"sid", "id"}));
        if (!sid.empty()) state.auth_session_id = sid;
    }
    if (const Json* user = core::json_get(data, "user")) {
        std::string id = core::json_text(core::json_first(*user, {"id", "user_id", "userId"}));
        if (!id.empty()) state.user_id = id;
    }
    // The renewed session is persisted; a save failure fails the renewal.
    return save_account_session(state);
}

core::Result<Json> account_request(AccountState& state, const core::HttpClient& client, const std::string& base_url,
                                   const std::string& method, const std::string& path,
                                   const std::optional<Json>& body, bool authenticated) {
    // Signed out, the stored base URL is empty: the user needs "请先登录。", not an address error.
    if (authenticated) {
        if (auto signed_in = require_login(state.logged_in); !signed_in) return core::fail(signed_in.error());
    }
    auto base = core::normalize_service_url(base_url);
    if (!base) return core::fail(base.error());
    // Renews before the first attempt when the token is close to expiry.
    if (authenticated) {
        if (auto renewed = refresh_auth(state, client, false); !renewed) return core::fail(renewed.error());
    }
    // A second pass happens only after a 401 on the first pass of a signed-in request that holds a
    // token and a session id. That pass forces a renewal first.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1 && authenticated) {
            if (auto renewed = refresh_auth(state, client, true); !renewed) return core::fail(renewed.error());
        }
        core::HttpRequest req;
        req.method = method;
        req.url = *base + path;
        req.headers = {{"Accept", "application/json"},
                       {"Accept-Language", "zh-CN,zh;q=0.9"},
                       {"User-Agent", account_user_agent()}};
        // Cache headers go only on signed-in GETs, and Origin and Referer only on signed-in
        // requests.
        if (authenticated && method == "GET") {
            req.headers.emplace_back("Cache-Control", "no-cache, no-store");
            req.headers.emplace_back("Pragma", "no-cache");
        }
        if (authenticated) {
            req.headers.emplace_back("Origin", *base);
            req.headers.emplace_back("Referer", *base + "/");
        }
        if (body) {
            req.headers.emplace_back("Content-Type", "application/json");
            req.body = body->dump();
        }
        // Cookies go by the jar's rules, and only with signed-in requests; what any answer sets
        // is kept either way.
        core::CookieJar jar = session_cookie_jar(state);
        req.cookies = &jar;
        req.send_cookies = authenticated;
        if (authenticated) {
            if (!state.user_id.empty()) req.headers.emplace_back("New-Api-User", state.user_id);
            if (!state.access_token.empty()) req.headers.emplace_back("Authorization", "Bearer " + state.access_token);
            if (!state.auth_session_id.empty()) req.headers.emplace_back("X-Auth-Session", state.auth_session_id);
        }

        auto res = client.send(req);
        store_session_cookies(state, jar);
        if (!res) return core::fail(core::sanitize_error_text(res.error()));
        const long status = res->status;

        // A blank body becomes {}, so an empty 2xx answer succeeds with {}.
        std::string text = trim(res->body);
        Json answer = Json::object();
        if (!text.empty()) {
            auto read = core::read_json(text);
            if (!read) return core::fail(is_2xx(status) ? kBadAnswer : http_status_message(status, Json::object()));
            answer = std::move(*read);
        }
        // A 401 on the second pass, or on an unauthenticated request, fails at once.
        if (status == 401) {
            if (authenticated && attempt == 0 && !state.access_token.empty() && !state.auth_session_id.empty())
                continue;
            return core::fail(http_status_message(status, answer));
        }
        if (!is_2xx(status)) return core::fail(http_status_message(status, answer));
        // The envelope is checked only after the status passed, so a 2xx answer can still fail.
        if (auto failure = envelope_failure(status, answer)) return core::fail(*failure);
        if (authenticated) {
            // A failed save turns a good answer into a failure.
            if (auto saved = save_account_session(state); !saved) return core::fail(saved.error());
        }
        return answer;
    }
    return core::fail(kSessionExpired);
}

core::Result<Json> account_get_data(AccountState& state, const core::HttpClient& client, const std::string& method,
                                    const std::string& path, const std::optional<Json>& body) {
    auto answer = account_request(state, client, state.base_url, method, path, body, true);
    if (!answer) return answer;
    // {"success":true,"data":{"quota":5}} yields {"quota":5}. An answer without "data" comes back
    // whole.
    if (const Json* data = core::json_get(*answer, "data")) return Json(*data);
    return answer;
}

core::Result<Json> account_get_data(AccountState& state, const core::HttpClient& client, const std::string& method,
                                    const std::string& path) {
    return account_get_data(state, client, method, path, std::nullopt);
}

}  // namespace account
