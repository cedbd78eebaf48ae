/*
 * Carries out the account's server operations: sign-in, registration, verification mail, sign-out,
 * balance refresh and top-up. Each one checks its input locally, sends through account_request or
 * account_get_data, and reads fields from the JSON answer, accepting several spellings of a key.
 * It then updates the shared AccountState; sign-in and refresh also persist it with
 * save_account_session. Requests to a server other than state.base_url run inside a CookieScope,
 * so the current server's cookies are neither sent there nor lost. Registration is a register
 * request followed by a full sign-in. Sign-out first asks the server to end its sessions, then
 * clears and saves local state.
 */
#include "account/operations.hpp"

#include <chrono>

#include "account/request.hpp"
#include "account/store.hpp"
#include "account/text.hpp"
#include "account/topup_payment.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "core/url.hpp"

namespace account {
namespace {

using core::Json;

// Cookies belong to the server at base_url. A request to another server starts from an empty
// jar; its cookies replace the jar only when the caller commits (a successful sign-in there),
// otherwise the current server's jar is put back.
class CookieScope {
public:
    // other_server_ is a plain string comparison with state.base_url, so callers must pass an
    // already normalized base. saved_ copies the jar before it is cleared, so the destructor can
    // put it back.
    CookieScope(AccountState& state, const std::string& normalized_base)
        : state_(state), other_server_(normalized_base != state.base_url), saved_(state.cookie_header) {
        if (other_server_) state_.cookie_header.clear();
    }
    // Runs on every early return, such as a failed request or a 2FA answer, and restores the old
    // jar. After commit(), cookies set by the other server stay in the state.
    ~CookieScope() {
        if (other_server_ && !committed_) state_.cookie_header = saved_;
    }
    // Copying is disabled so that exactly one object restores the jar.
    CookieScope(const CookieScope&) = delete;
    CookieScope& operator=(const CookieScope&) = delete;
    void commit() { committed_ = true; }

private:
    AccountState& state_;
    bool other_server_;
    std::string saved_;
    bool committed_ = false;
};

// A missing "data" member becomes an empty object, so the lookups that follow simply find nothing
// and no null check is needed.
Json data_or_empty(const Json& answer) {
    const Json* data = core::json_get(answer, "data");
    return data ? *data : Json::object();
}

}  // namespace

std::string form_encode(const std::string& value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

core::Status account_login(AccountState& state, const core::HttpClient& client, const std::string& base_url,
                           const std::string& username, const std::string& password) {
    // The user name is trimmed of spaces; the password is sent exactly as typed.
    std::string name = trim_space(username);
    if (name.empty() || password.empty()) return core::fail("请输入用户名和密码。");
    auto base = core::normalize_service_url(base_url);
    if (!base) return core::fail(base.error());

    CookieScope cookies(state, *base);
    Json body = Json::object();
    body["username"] = name;
    body["password"] = password;
    auto answer = account_request(state, client, *base, "POST", "/api/user/login", body, false);
    if (!answer) return core::fail(answer.error());

    Json data = data_or_empty(*answer);
    // Only a JSON boolean true stops sign-in here; a string "true" would not.
    if (const Json* twofa = core::json_get(data, "require_2fa"); twofa && *twofa == Json(true))
        return core::fail("该账号需要 2FA，请先在网页完成二次验证。");
    const Json* user = core::json_get(data, "user");
    // The first of id, user_id or userId is taken from the top level, then from the nested user
    // object. A sign-in without any of them is refused.
    std::string id = core::json_text(core::json_first(data, {"id", "user_id", "userId"}));
    if (id.empty() && user) id = core::json_text(core::json_first(*user, {"id", "user_id", "userId"}));
    if (id.empty()) return core::fail("登录响应缺少用户信息，请确认 New API 已完整更新后重试。");

    // The display name is looked for in user first, then at the top level. If it is missing or not
    // a string, the trimmed user name is used.
    const Json* display = user ? core::json_first(*user, {"display_name", "displayName"}) : nullptr;
    if (!display) display = core::json_first(data, {"display_name", "displayName"});
    const Json* session = core::json_get(data, "session");

    // State changes only after every check has passed, so a refused sign-in leaves the previous
    // identity intact. commit() comes before the save, so the new server's cookies are kept even
    // if saving fails.
    state.logged_in = true;
    state.base_url = *base;
    state.username = name;
    state.display_name = display && display->is_string() ? display->get<std::string>() : name;
    state.user_id = id;
    state.access_token = core::json_text(core::json_first(data, {"access_token", "accessToken"}));
    state.access_expires_at =
        truncate_to_i64(core::json_f64(core::json_first(data, {"access_expires_at", "accessExpiresAt"})));
    // Without a session object the id stays empty, and end_server_session later skips the auth
    // logout request.
    state.auth_session_id = session ? core::json_text(core::json_first(*session, {"sid", "id"})) : "";
    cookies.commit();
    return save_account_session(state);
}

core::Status account_register(AccountState& state, const core::HttpClient& client, const std::string& base_url,
                              const std::string& username, const std::string& password, const std::string& email,
                              const std::string& verification_code, const std::string& invitation_code) {
    if (username.empty() || password.empty()) return core::fail("请输入用户名和密码。");
    // Length is counted in UTF-8 characters, not bytes: eight Chinese characters (24 bytes) pass,
    // and 21 ASCII characters fail.
    std::size_t length = core::utf8_length(password);
    if (length < 8 || length > 20) return core::fail("密码长度需为 8-20 位。");
    if (email.empty() || verification_code.empty()) return core::fail("请填写邮箱和邮箱验证码。");

    Json body = Json::object();
    body["username"] = username;
    body["password"] = password;
    body["email"] = email;
    body["verification_code"] = verification_code;
    if (!invitation_code.empty()) body["aff_code"] = invitation_code;
    {
        auto base = core::normalize_service_url(base_url);
        if (!base) return core::fail(base.error());
        CookieScope cookies(state, *base);
        auto answer = account_request(state, client, *base, "POST", "/api/user/register", body, false);
        if (!answer) return core::fail(answer.error());
    }
    // Uses the raw base_url and username; account_login normalizes and trims them itself.
    return account_login(state, client, base_url, username, password);
}

core::Status send_verification_code(AccountState& state, const core::HttpClient& client,
                                    const std::string& base_url, const std::string& email) {
    if (email.empty()) return core::fail("请填写邮箱。");
    auto base = core::normalize_service_url(base_url);
    if (!base) return core::fail(base.error());
    CookieScope cookies(state, *base);
    // The email is form-encoded so that characters such as '@' or '+' survive in the query.
    auto answer = account_request(state, client, *base, "GET", "/api/verification?email=" + form_encode(email),
                                  std::nullopt, false);
    if (!answer) return core::fail(answer.error());
    return {};
}

// Best effort: short connect and total timeouts, no redirects, and answers ignored. It works on a
// copy of the session's cookies and changes nothing in the state.
void end_server_session(AccountState& state) {
    if (!state.logged_in) return;
    auto base = core::normalize_service_url(state.base_url);
    if (!base) return;
    core::HttpClientOptions options;
    options.total_timeout = kLogoutTimeout;
    options.connect_timeout = kLogoutTimeout;
    options.max_redirects = 0;
    const core::HttpClient client(options);
    core::CookieJar jar = session_cookie_jar(state);
    const core::HttpHeaders common = {{"Accept", "application/json"},
                                      {"Accept-Language", "zh-CN,zh;q=0.9"},
                                      {"User-Agent", account_user_agent()},
                                      {"Origin", *base},
                                      {"Referer", *base + "/"},
                                      {"Cache-Control", "no-cache, no-store"},
                                      {"Pragma", "no-cache"}};
    // Newer servers: the refresh session, which would otherwise stay valid for weeks.
    if (!state.auth_session_id.empty()) {
        core::HttpRequest req;
        req.method = "POST";
        req.url = *base + "/api/user/auth/logout";
        req.headers = common;
        req.headers.emplace_back("Content-Type", "application/json");
        // The refresh session is named by its id in this header, and the cookies are sent along
        // with it.
        req.headers.emplace_back("X-Auth-Session", state.auth_session_id);
        req.body = "{}";
        req.cookies = &jar;
        (void)client.send(req);
    }
    // Older servers: the session cookie.
    if (!jar.empty()) {
        core::HttpRequest req;
        req.url = *base + "/api/user/logout";
        req.headers = common;
        req.cookies = &jar;
        (void)client.send(req);
    }
}

void account_logout(AccountState& state) {
    // The server must be told first, because clearing the state erases the base URL, session id
    // and cookies that the logout requests need.
    end_server_session(state);
    clear_account_state(state);
    (void)save_account_session(state);  // signed out in memory and on every page even if the store fails
}

core::Status refresh_balance(AccountState& state, const core::HttpClient& client) {
    // A fresh millisecond value in the query makes each refresh URL different.
    auto data = account_get_data(state, client, "GET", "/api/user/self?brisant_ts=" + std::to_string(core::now_unix_ms()));
    if (!data) return core::fail(data.error());
    state.quota = core::json_f64(core::json_get(*data, "quota"));
    state.used_quota = core::json_f64(core::json_first(*data, {"used_quota", "usedQuota"}));
    // The name, display name and id are replaced only when the answer has usable values; otherwise
    // the stored ones stay.
    if (const Json* name = core::json_get(*data, "username"); name && name->is_string())
        state.username = name->get<std::string>();
    if (const Json* display = core::json_first(*data, {"display_name", "displayName"}); display && display->is_string())
        state.display_name = display->get<std::string>();
    if (std::string id = core::json_text(core::json_first(*data, {"id", "user_id"})); !id.empty()) state.user_id = id;
    state.refreshed_at = core::local_time_text(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S");
    // Runs after quota and used_quota are set, so the derived texts follow the new numbers.
    update_quota_texts(state);
    state.last_refresh_ms = core::now_unix_ms();
    return save_account_session(state);
}

core::Result<Json> fetch_topup_info(AccountState& state, const core::HttpClient& client) {
    return account_get_data(state, client, "GET", "/api/user/topup/info");
}

core::Result<std::string> calculate_topup_amount(AccountState& state, const core::HttpClient& client,
                                                 std::int64_t amount) {
    // Amounts below 1 are refused before any request. The request goes to state.base_url as
    // stored.
    if (amount < 1) return core::fail("请输入有效的充值金额。");
    Json body = Json::object();
    body["amount"] = amount;
    auto answer = account_request(state, client, state.base_url, "POST", "/api/user/amount", body, true);
    if (!answer) return core::fail(answer.error());
    const Json* value = core::json_get(*answer, "data");
    // A missing, null or empty-string data counts as failure. A number is accepted and turned into
    // text by json_text.
    if (!value || value->is_null() || (value->is_string() && value->get<std::string>().empty()))
        return core::fail("未能计算待支付金额。");
    return core::json_text(value);
}

core::Result<TopupPayment> create_topup_payment(AccountState& state, const core::HttpClient& client,
                                                std::int64_t amount, const std::string& payment_method) {
    std::string method = trim_space(payment_method);
    if (amount < 1 || method.empty()) return core::fail("请输入充值金额并选择付款方式。");
    Json body = Json::object();
    body["amount"] = amount;
    body["payment_method"] = method;
    auto answer = account_request(state, client, state.base_url, "POST", "/api/user/pay", body, true);
    if (!answer) return core::fail(answer.error());
    const Json* url = core::json_get(*answer, "url");
    const Json* fields = core::json_get(*answer, "data");
    // A payment needs a non-empty string url and an object data. Both are returned unchanged in
    // TopupPayment.
    if (!url || !url->is_string() || url->get<std::string>().empty() || !fields || !fields->is_object())
        return core::fail("付款页面创建失败，请稍后重试。");
    return TopupPayment{url->get<std::string>(), *fields};
}

}  // namespace account
