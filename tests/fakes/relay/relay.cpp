/*
 * Simulates the HTTP account server the client talks to, keeping users, API tokens, usage logs,
 * sign-in credentials, e-mail codes and payment orders in memory. Every request enters through
 * handle, which splits off the query, holds the one mutex for the whole call and sends /__fake/
 * paths to control. All other requests are recorded, then answered by a queued failure if one
 * matches, or else routed by api to a handler. Methods whose names end in _locked, and everything
 * called from handle, expect the mutex held. The seed given at construction is applied by
 * reset_locked, so /__fake/reset returns to that seeded state.
 */
#include "relay.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace fakerelay {
namespace {

// Quota credited per unit of money paid: an order for 10 adds 5000000 to the user's quota in
// fake_pay.
constexpr double kQuotaPerUnit = 500000;

std::int64_t now_s() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Every JSON answer goes through here with one content type; the status defaults to 200.
Outgoing json_answer(const Json& j, unsigned status = 200) {
    Outgoing o;
    o.status = status;
    o.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    o.body = j.dump();
    return o;
}

Outgoing ok(const Json& data) {
    Json j = Json::object();
    j["success"] = true;
    j["message"] = "";
    j["data"] = data;
    return json_answer(j);
}

Outgoing ok_empty() {
    Json j = Json::object();
    j["success"] = true;
    j["message"] = "";
    return json_answer(j);
}

// Refusals use HTTP 200 unless a status is given, with success false and the reason in message.
Outgoing refuse(const std::string& message, unsigned status = 200) {
    Json j = Json::object();
    j["success"] = false;
    j["message"] = message;
    return json_answer(j, status);
}

// The top-up requests answer failures without `success`: {"message":"error","data":"<text>"}.
Outgoing topup_error(const std::string& text) {
    Json j = Json::object();
    j["message"] = "error";
    j["data"] = text;
    return json_answer(j);
}

Outgoing html(unsigned status, const std::string& body) {
    Outgoing o;
    o.status = status;
    o.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    o.body = body;
    return o;
}

// Strings come back as they are and integers as decimal text; floats, booleans, missing keys and
// non-object inputs give an empty string.
std::string text_of(const Json& j, const char* key) {
    if (!j.is_object()) return {};
    auto it = j.find(key);
    if (it == j.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
    return {};
}

// Numbers are read directly and strings through stod, which takes a leading number ("12abc" gives
// 12); anything else, including an unparsable string, gives fallback.
double number_of(const Json& j, const char* key, double fallback) {
    if (!j.is_object()) return fallback;
    auto it = j.find(key);
    if (it == j.end()) return fallback;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) {
        try {
            return std::stod(it->get<std::string>());
        } catch (...) {
            return fallback;
        }
    }
    return fallback;
}

// Query counterpart of number_of: stoll reads a leading integer, and a missing or unreadable value
// gives fallback.
std::int64_t int_param(const std::map<std::string, std::string>& q, const char* key, std::int64_t fallback) {
    auto it = q.find(key);
    if (it == q.end()) return fallback;
    try {
        return std::stoll(it->second);
    } catch (...) {
        return fallback;
    }
}

// ASCII case-insensitive equality, used so that header names match regardless of case.
bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string header_of(const Incoming& in, const std::string& name) {
    for (const auto& [n, v] : in.headers)
        if (same_name(n, name)) return v;
    return {};
}

// Joins every Cookie header with "; ", splits on ';' and trims leading spaces: for "a=1;
// session=xyz" and name "session" it returns "xyz". Names must match exactly; no match gives an
// empty string.
std::string cookie_value(const Incoming& in, const std::string& name) {
    std::string all;
    for (const auto& [n, v] : in.headers) {
        if (!same_name(n, "Cookie")) continue;
        if (!all.empty()) all += "; ";
        all += v;
    }
    std::size_t pos = 0;
    while (pos <= all.size()) {
        auto end = all.find(';', pos);
        if (end == std::string::npos) end = all.size();
        std::string piece = all.substr(pos, end - pos);
        auto b = piece.find_first_not_of(' ');
        if (b != std::string::npos) piece = piece.substr(b);
        auto eq = piece.find('=');
        if (eq != std::string::npos && piece.substr(0, eq) == name) return piece.substr(eq + 1);
        pos = end + 1;
    }
    return {};
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" is two bytes and counts
// as 1.
std::size_t utf8_length(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Removes one leading "sk-", so "sk-abc" and "abc" name the same stored key.
std::string strip_key_prefix(std::string key) {
    if (key.rfind("sk-", 0) == 0) key.erase(0, 3);
    return key;
}

// Two decimals, e.g. 73 becomes "73.00".
std::string money_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// Parses without exceptions; a body that is not JSON becomes an empty object, so handlers see
// missing fields rather than a failure.
Json parse_body(const std::string& body) {
    Json j = Json::parse(body, nullptr, false);
    return j.is_discarded() ? Json::object() : j;
}

// Top-up settings used until a seed overrides them key by key; an empty pay_url makes pay point at
// the fake's own /__fake/pay.
Json default_topup() {
    return Json::parse(R"J({"enable_online_topup":true,"amount_options":[10,20,50,100],
      "pay_methods":[{"name":"支付宝","type":"alipay","color":"rgba(var(--semi-blue-5), 1)","min_topup":"1"},
                     {"name":"微信","type":"wxpay","color":"rgba(var(--semi-green-5), 1)","min_topup":"1"}],
      "min_topup":1,"price":7.3,"pay_url":""})J");
}

}  // namespace

// Decodes %XX only when two hex digits follow; a trailing "%4" or a "%zz" is copied as it is. "+"
// becomes a space only when plus_is_space is set.
std::string url_decode(const std::string& s, bool plus_is_space) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+' && plus_is_space) {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Splits on '&' and decodes both sides. Empty pieces are skipped, a piece without '=' maps to an
// empty value, and for a repeated key emplace keeps the first value: "a=1&a=2" gives a=1.
std::map<std::string, std::string> parse_query(const std::string& query) {
    std::map<std::string, std::string> out;
    std::size_t pos = 0;
    while (pos < query.size()) {
        auto end = query.find('&', pos);
        if (end == std::string::npos) end = query.size();
        std::string piece = query.substr(pos, end - pos);
        auto eq = piece.find('=');
        if (!piece.empty()) {
            if (eq == std::string::npos)
                out.emplace(url_decode(piece, true), "");
            else
                out.emplace(url_decode(piece.substr(0, eq), true), url_decode(piece.substr(eq + 1), true));
        }
        pos = end + 1;
    }
    return out;
}

// The lock is taken because reset_locked expects it held.
Relay::Relay(Json seed, std::int64_t token_lifetime)
    : rng_(std::random_device{}()), seed_(std::move(seed)), default_lifetime_(token_lifetime) {
    std::lock_guard lock(mu_);
    reset_locked();
}

// Clears all state, restores the defaults and the id counters (next ids start at 1), then applies
// the startup seed again.
void Relay::reset_locked() {
    token_lifetime_ = default_lifetime_;
    new_user_quota_ = 0;
    topup_ = default_topup();
    groups_ = Json::parse(R"({"default":{"desc":"默认分组","ratio":1}})");
    models_ = Json::parse(R"({"*":["fake-model-1","fake-model-2"]})");
    users_.clear();
    next_user_id_ = 1;
    tokens_.clear();
    next_token_id_ = 1;
    logs_.clear();
    next_log_id_ = 1;
    cookie_sessions_.clear();
    auth_sessions_.clear();
    access_tokens_.clear();
    codes_.clear();
    failures_.clear();
    requests_.clear();
    orders_ = 0;
    open_orders_.clear();
    if (seed_.is_object()) seed_locked(seed_);
}

// n characters drawn uniformly from alphabet with the shared generator, which the caller's lock
// protects.
std::string Relay::random_text(std::size_t n, const char* alphabet) {
    std::string a(alphabet);
    std::uniform_int_distribution<std::size_t> pick(0, a.size() - 1);
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += a[pick(rng_)];
    return out;
}

// Linear search; the pointer points into users_ and holds only until users_ next gains or loses an
// element.
Relay::User* Relay::user_by_name(const std::string& name) {
    for (auto& u : users_)
        if (u.username == name) return &u;
    return nullptr;
}

Relay::User* Relay::user_by_id(std::int64_t id) {
    for (auto& u : users_)
        if (u.id == id) return &u;
    return nullptr;
}

// role and status are fixed at 1 and request_count at 0.
Json Relay::user_json(const User& u) const {
    Json j = Json::object();
    j["id"] = u.id;
    j["username"] = u.username;
    j["display_name"] = u.display_name;
    j["role"] = 1;
    j["status"] = 1;
    j["email"] = u.email;
    j["group"] = u.group;
    // Whole quotas go out as integers, as a real server's integer columns do.
    auto number = [](double v) { return v == std::floor(v) && std::fabs(v) < 9e15 ? Json(static_cast<std::int64_t>(v)) : Json(v); };
    // For example 100.0 goes out as 100, while 1.5 stays 1.5.
    j["quota"] = number(u.quota);
    j["used_quota"] = number(u.used_quota);
    j["request_count"] = 0;
    return j;
}

// Adds seed data on top of the current state and returns the users and tokens made, token keys
// included, so a test can use them. Settings merge into the current values; groups and models
// replace theirs wholesale.
Json Relay::seed_locked(const Json& seed) {
    Json answer = Json::object();
    answer["users"] = Json::array();
    answer["tokens"] = Json::array();
    if (seed.contains("settings") && seed["settings"].is_object()) {
        const Json& s = seed["settings"];
        token_lifetime_ = static_cast<std::int64_t>(number_of(s, "token_lifetime", double(token_lifetime_)));
        new_user_quota_ = number_of(s, "new_user_quota", new_user_quota_);
        if (s.contains("topup") && s["topup"].is_object())
            for (auto& [k, v] : s["topup"].items()) topup_[k] = v;
    }
    if (seed.contains("groups") && seed["groups"].is_object()) groups_ = seed["groups"];
    if (seed.contains("models") && seed["models"].is_object()) models_ = seed["models"];
    for (const Json& ju : seed.value("users", Json::array())) {
        User u;
        // A missing id takes the next free one, and next_user_id_ moves past every seeded id, so
        // seeding id 5 makes the next registration id 6.
        u.id = static_cast<std::int64_t>(number_of(ju, "id", double(next_user_id_)));
        next_user_id_ = std::max(next_user_id_, u.id + 1);
        u.username = text_of(ju, "username");
        u.password = text_of(ju, "password");
        u.email = text_of(ju, "email");
        u.display_name = ju.contains("display_name") ? text_of(ju, "display_name") : u.username;
        if (ju.contains("group")) u.group = text_of(ju, "group");
        u.quota = number_of(ju, "quota", 0);
        u.used_quota = number_of(ju, "used_quota", 0);
        u.require_2fa = ju.value("require_2fa", false);
        // A user with the same name or id is removed first, so seeding the same user again
        // replaces it.
        users_.erase(std::remove_if(users_.begin(), users_.end(),
                                    [&](const User& x) { return x.username == u.username || x.id == u.id; }),
                     users_.end());
        users_.push_back(u);
        answer["users"].push_back({{"username", u.username}, {"id", u.id}});
    }
    for (const Json& jt : seed.value("tokens", Json::array())) {
        // Tokens and logs are tied to users by username; an entry naming no known user is skipped
        // without notice.
        User* owner = user_by_name(text_of(jt, "username"));
        if (!owner) continue;
        Json t = Json::object();
        t["id"] = static_cast<std::int64_t>(number_of(jt, "id", double(next_token_id_)));
        next_token_id_ = std::max(next_token_id_, t["id"].get<std::int64_t>() + 1);
        t["user_id"] = owner->id;
        // A given key is stored without its "sk-" prefix; otherwise a random 48-character key is
        // made.
        t["key"] = jt.contains("key") ? strip_key_prefix(text_of(jt, "key"))
                                      : random_text(48, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
        t["status"] = 1;
        t["name"] = text_of(jt, "name");
        t["created_time"] = now_s();
        t["accessed_time"] = now_s();
        t["expired_time"] = -1;
        t["remain_quota"] = 0;
        t["unlimited_quota"] = true;
        t["model_limits_enabled"] = false;
        t["model_limits"] = "";
        t["allow_ips"] = "";
        t["used_quota"] = 0;
        t["group"] = "";
        t["cross_group_retry"] = false;
        // Any other seed field overrides the defaults above; owner, key and id stay as set here.
        for (auto& [k, v] : jt.items())
            if (k != "username" && k != "key" && k != "id" && k != "user_id") t[k] = v;
        answer["tokens"].push_back({{"name", t["name"]}, {"id", t["id"]}, {"key", t["key"]}});
        tokens_.push_back(std::move(t));
    }
    for (const Json& jl : seed.value("logs", Json::array())) {
        User* owner = user_by_name(text_of(jl, "username"));
        if (!owner) continue;
        Json l = Json::object();
        l["id"] = static_cast<std::int64_t>(number_of(jl, "id", double(next_log_id_)));
        next_log_id_ = std::max(next_log_id_, l["id"].get<std::int64_t>() + 1);
        l["user_id"] = owner->id;
        l["created_at"] = now_s();
        // Logs default to type 2 and the current time; seed fields other than owner and id
        // override both.
        l["type"] = 2;
        l["username"] = owner->username;
        for (auto& [k, v] : jl.items())
            if (k != "username" && k != "id" && k != "user_id") l[k] = v;
        logs_.push_back(std::move(l));
    }
    return answer;
}

// Failures are tried in the order queued and the first match wins. A failure matches when its
// method is "*" or equal, and its path equals either the bare path or the whole target with query.
// A count of 2 answers two requests and is then removed; a count of 0 or below is never used up.
std::optional<Outgoing> Relay::take_failure_locked(const std::string& method, const std::string& path,
                                                   const std::string& target) {
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
        if (it->method != "*" && it->method != method) continue;
        if (it->path != path && it->path != target) continue;
        Outgoing o;
        o.status = it->status;
        o.headers.emplace_back("Content-Type", it->content_type);
        for (const auto& h : it->headers) o.headers.push_back(h);
        o.body = it->body;
        o.delay_ms = it->delay_ms;
        if (it->count > 0 && --it->count == 0) failures_.erase(it);
        return o;
    }
    return std::nullopt;
}

Outgoing Relay::handle(const Incoming& in) {
    std::string path = in.target, query;
    // Only the first '?' splits, so "/x?a=1?b" gives the query "a=1?b".
    if (auto q = path.find('?'); q != std::string::npos) {
        query = path.substr(q + 1);
        path = path.substr(0, q);
    }
    std::lock_guard lock(mu_);
    // Control paths are neither recorded nor subject to queued failures, so tests can inspect and
    // set up the fake without changing what they check.
    if (path.rfind("/__fake/", 0) == 0) return control(in, path, query);

    Json rec = Json::object();
    rec["method"] = in.method;
    rec["target"] = in.target;
    rec["path"] = path;
    rec["headers"] = Json::array();
    for (const auto& [n, v] : in.headers) rec["headers"].push_back(Json::array({n, v}));
    rec["body"] = in.body;
    // Recorded before the failure check, so a request answered by a queued failure still shows in
    // /__fake/requests.
    requests_.push_back(std::move(rec));

    if (auto f = take_failure_locked(in.method, path, in.target)) return *f;
    return api(in, path, query);
}

// Returns the user or a refusal. An Authorization header, when present, decides alone: a bad or
// expired bearer token is refused even with a valid session cookie. Without that header the
// session cookie is looked up. An access token has expired once expires_at is at or before now.
std::pair<Relay::User*, std::optional<Outgoing>> Relay::authenticate(const Incoming& in) {
    User* user = nullptr;
    std::string auth = header_of(in, "Authorization");
    if (!auth.empty()) {
        if (auth.rfind("Bearer ", 0) != 0) return {nullptr, refuse("无权进行此操作，access token 无效", 401)};
        auto it = access_tokens_.find(auth.substr(7));
        if (it == access_tokens_.end()) return {nullptr, refuse("无权进行此操作，access token 无效", 401)};
        if (it->second.expires_at <= now_s()) return {nullptr, refuse("无权进行此操作，access token 已过期", 401)};
        user = user_by_id(it->second.user_id);
    } else {
        auto it = cookie_sessions_.find(cookie_value(in, "session"));
        if (it == cookie_sessions_.end()) return {nullptr, refuse("无权进行此操作，未登录且未提供 access token", 401)};
        user = user_by_id(it->second);
    }
    if (!user) return {nullptr, refuse("用户不存在", 401)};
    // The optional New-Api-User header must equal the signed-in user's id as decimal text, e.g.
    // "3" for id 3.
    std::string claimed = header_of(in, "New-Api-User");
    if (!claimed.empty() && claimed != std::to_string(user->id))
        return {nullptr, refuse("无权进行此操作，New-Api-User 与登录用户不匹配", 401)};
    return {user, std::nullopt};
}

// Issues three credentials: a cookie session sent in Set-Cookie for 30 days, an auth session id
// used by refresh and logout through X-Auth-Session, and an access token that expires after
// token_lifetime_ seconds. The session's expires_at is only reported; auth_sessions_ keeps no
// expiry.
Json Relay::issue_session(User& u, Headers& set_cookies) {
    std::string cookie = random_text(32, "abcdef0123456789");
    cookie_sessions_[cookie] = u.id;
    set_cookies.emplace_back("Set-Cookie", "session=" + cookie + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict");
    std::string sid = random_text(24, "abcdef0123456789");
    auth_sessions_[sid] = u.id;
    std::string token = random_text(40, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    std::int64_t exp = now_s() + token_lifetime_;
    access_tokens_[token] = {u.id, exp};
    Json s = Json::object();
    s["access_token"] = token;
    s["access_expires_at"] = exp;
    s["session"] = {{"sid", sid}, {"expires_at", now_s() + 2592000}};
    return s;
}

// Routes by method and path. Sign-in, registration, codes, refresh, logout and model listing need
// no login. Other paths must be in the signed list or have the form /api/token/<id>/key; anything
// else gets 404 before authentication, and a known path with an unsupported method gets 405 after
// it.
Outgoing Relay::api(const Incoming& in, const std::string& path, const std::string& query) {
    const std::string& m = in.method;
    Json body = parse_body(in.body);
    if (m == "POST" && path == "/api/user/login") return login(body);
    if (m == "POST" && path == "/api/user/register") return reg(body);
    if (m == "GET" && path == "/api/verification") return verification(query);
    if (m == "POST" && path == "/api/user/auth/refresh") return refresh(in);
    if (m == "POST" && path == "/api/user/auth/logout") return logout(in, true);
    if (m == "GET" && path == "/api/user/logout") return logout(in, false);
    // Any GET ending in "/models" outside /api/, such as /v1/models, lists the models for an API
    // key.
    if (m == "GET" && path.size() >= 7 && path.compare(path.size() - 7, 7, "/models") == 0 &&
        path.rfind("/api/", 0) != 0)
        return models(in);

    static const char* kSigned[] = {"/api/user/self", "/api/user/topup/info", "/api/user/amount", "/api/user/pay",
                                    "/api/user/self/groups", "/api/token/", "/api/token/batch/keys", "/api/log/self"};
    bool known = std::find(std::begin(kSigned), std::end(kSigned), path) != std::end(kSigned) ||
                 (path.rfind("/api/token/", 0) == 0 && path.size() > 15 &&
                  path.compare(path.size() - 4, 4, "/key") == 0);
    if (!known) return refuse("未找到该接口", 404);

    auto [user, denied] = authenticate(in);
    if (denied) return *denied;
    User& u = *user;
    if (m == "GET" && path == "/api/user/self") return self(u);
    if (m == "GET" && path == "/api/user/self/groups") return ok(groups_);
    if (m == "GET" && path == "/api/user/topup/info") return topup_info();
    if (m == "POST" && path == "/api/user/amount") return amount(body);
    if (m == "POST" && path == "/api/user/pay") return pay(u, body, header_of(in, "Host"));
    if (m == "GET" && path == "/api/token/") return list_tokens(u, query);
    if (m == "POST" && path == "/api/token/") return save_token(u, body, false);
    if (m == "PUT" && path == "/api/token/") return save_token(u, body, true);
    if (m == "POST" && path == "/api/token/batch/keys") return batch_keys(u, body);
    if (m == "GET" && path == "/api/log/self") return log_self(u, query);
    // Only /api/token/<id>/key reaches here: "/api/token/" is 11 characters and "/key" 4, so
    // "/api/token/42/key" (17) gives the id "42". An empty id or one with a non-digit is refused.
    if (m == "POST" && path.rfind("/api/token/", 0) == 0) {
        std::string id = path.substr(11, path.size() - 15);
        if (!id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) return single_key(u, std::stoll(id));
        return refuse("令牌 ID 无效");
    }
    return refuse("不支持的请求方法", 405);
}

// A user with require_2fa gets success with require_2fa set and no session; otherwise the user
// fields are merged with the session fields and the cookie header is added.
Outgoing Relay::login(const Json& body) {
    std::string name = text_of(body, "username"), password = text_of(body, "password");
    if (name.empty() || password.empty()) return refuse("无效的参数");
    User* u = user_by_name(name);
    if (!u || u->password != password) return refuse("用户名或密码错误，或用户已被封禁");
    if (u->require_2fa) {
        Json j = Json::object();
        j["success"] = true;
        j["message"] = "请输入两步验证码";
        j["data"] = {{"require_2fa", true}};
        return json_answer(j);
    }
    Headers cookies;
    Json data = Json::object();
    data["id"] = u->id;
    data["username"] = u->username;
    data["display_name"] = u->display_name;
    data["role"] = 1;
    data["status"] = 1;
    data["group"] = u->group;
    Json session = issue_session(*u, cookies);
    for (auto& [k, v] : session.items()) data[k] = v;
    Outgoing o = ok(data);
    for (auto& c : cookies) o.headers.push_back(c);
    return o;
}

// Password length counts code points, 8 to 20. The code must be the one last issued for this
// e-mail, and it is consumed only when the user is created, so a refusal for a taken name leaves
// it usable.
Outgoing Relay::reg(const Json& body) {
    std::string name = text_of(body, "username"), password = text_of(body, "password"),
                email = text_of(body, "email"), code = text_of(body, "verification_code");
    if (name.empty() || password.empty() || email.empty()) return refuse("无效的参数");
    std::size_t len = utf8_length(password);
    if (len < 8 || len > 20) return refuse("密码长度需为 8-20 位");
    auto it = codes_.find(email);
    if (code.empty() || it == codes_.end() || it->second != code) return refuse("验证码错误或已过期");
    if (user_by_name(name)) return refuse("用户名已存在，或已注销");
    codes_.erase(it);
    User u;
    u.id = next_user_id_++;
    u.username = name;
    u.password = password;
    u.email = email;
    u.display_name = name;
    u.quota = new_user_quota_;
    users_.push_back(u);
    return ok_empty();
}

// Issues a six-digit code for the e-mail, replacing any earlier one; tests read it back through
// /__fake/verification. The only check on the address is that it contains '@'.
Outgoing Relay::verification(const std::string& query) {
    auto q = parse_query(query);
    std::string email = q.count("email") ? q["email"] : "";
    if (email.find('@') == std::string::npos) return refuse("无效的参数");
    codes_[email] = random_text(6, "0123456789");
    return ok_empty();
}

// Keeps the same auth session id and issues a new access token; every access token of the user is
// dropped first, including ones from other sessions.
Outgoing Relay::refresh(const Incoming& in) {
    auto it = auth_sessions_.find(header_of(in, "X-Auth-Session"));
    if (it == auth_sessions_.end()) return refuse("登录会话已失效，请重新登录", 401);
    User* u = user_by_id(it->second);
    if (!u) return refuse("用户不存在", 401);
    std::string token = random_text(40, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    std::int64_t exp = now_s() + token_lifetime_;
    // The old access token stops working once a new one is issued.
    for (auto a = access_tokens_.begin(); a != access_tokens_.end();)
        a = a->second.user_id == u->id ? access_tokens_.erase(a) : std::next(a);
    access_tokens_[token] = {u->id, exp};
    Json data = Json::object();
    data["access_token"] = token;
    data["access_expires_at"] = exp;
    data["session"] = {{"sid", it->first}};
    data["user"] = {{"id", u->id}, {"username", u->username}};
    return ok(data);
}

// Sign-out: the newer design ends the refresh session named by X-Auth-Session (with the access
// tokens issued under it) and the cookie session; the older one only the cookie session.
Outgoing Relay::logout(const Incoming& in, bool auth_session) {
    if (auth_session) {
        auto it = auth_sessions_.find(header_of(in, "X-Auth-Session"));
        if (it != auth_sessions_.end()) {
            const std::int64_t user = it->second;
            auth_sessions_.erase(it);
            for (auto a = access_tokens_.begin(); a != access_tokens_.end();)
                a = a->second.user_id == user ? access_tokens_.erase(a) : std::next(a);
        }
    }
    // The cookie session ends in both forms; an unknown or missing cookie leaves the map
    // unchanged.
    cookie_sessions_.erase(cookie_value(in, "session"));
    Outgoing o = ok_empty();
    // Max-Age=0 tells the client to drop its cookie.
    o.headers.emplace_back("Set-Cookie", "session=; Path=/; Max-Age=0");
    return o;
}

Outgoing Relay::self(const User& u) { return ok(user_json(u)); }

// Sends only these four settings; price and pay_url are not sent.
Outgoing Relay::topup_info() {
    Json data = Json::object();
    for (const char* k : {"enable_online_topup", "amount_options", "pay_methods", "min_topup"}) data[k] = topup_[k];
    return ok(data);
}

// Quotes the price without creating an order: amount 10 at price 7.3 answers "73.00". The minimum
// is 1 when unset.
Outgoing Relay::amount(const Json& body) {
    if (!topup_.value("enable_online_topup", true)) return topup_error("管理员未开启在线充值");
    double min = number_of(topup_, "min_topup", 1);
    double amount = number_of(body, "amount", 0);
    if (amount < min) return topup_error("充值数量不能小于 " + text_of(topup_, "min_topup"));
    Json j = Json::object();
    j["message"] = "success";
    j["data"] = money_text(amount * number_of(topup_, "price", 1));
    return json_answer(j);
}

// Checks as amount does, then the payment method must equal the type of a configured pay method.
// Each order gets the next number, FAKE1, FAKE2 and so on, and remembers its user and the quota to
// credit.
Outgoing Relay::pay(const User& u, const Json& body, const std::string& host) {
    if (!topup_.value("enable_online_topup", true)) return topup_error("管理员未开启在线充值");
    double min = number_of(topup_, "min_topup", 1);
    double amount = number_of(body, "amount", 0);
    if (amount < min) return topup_error("充值数量不能小于 " + text_of(topup_, "min_topup"));
    std::string method = text_of(body, "payment_method");
    bool known = false;
    for (const Json& pm : topup_.value("pay_methods", Json::array()))
        if (text_of(pm, "type") == method) known = true;
    if (!known) return topup_error("支付方式不存在");
    std::string trade = "FAKE" + std::to_string(++orders_);
    open_orders_[trade] = {u.id, amount * kQuotaPerUnit};
    Json fields = Json::object();
    fields["pid"] = "1001";
    fields["type"] = method;
    fields["out_trade_no"] = trade;
    fields["name"] = "TUC" + text_of(body, "amount");
    fields["money"] = money_text(amount * number_of(topup_, "price", 1));
    fields["sign"] = "fake-signature";
    fields["sign_type"] = "MD5";
    // Without a configured payment page the fake's own /__fake/pay takes the form and credits the quota.
    std::string url = text_of(topup_, "pay_url");
    if (url.empty()) url = "http://" + host + "/__fake/pay";
    Json j = Json::object();
    j["message"] = "success";
    j["data"] = fields;
    j["url"] = url;
    return json_answer(j);
}

// The quota is added and the order removed, so a second submission of the same order gets 404; an
// order whose user is gone is still consumed.
Outgoing Relay::fake_pay(const std::string& form) {
    auto q = parse_query(form);
    auto it = open_orders_.find(q.count("out_trade_no") ? q["out_trade_no"] : "");
    if (it == open_orders_.end()) return html(404, "<!doctype html><p>订单不存在</p>");
    if (User* u = user_by_id(it->second.first)) u->quota += it->second.second;
    open_orders_.erase(it);
    return html(200, "<!doctype html><meta charset=\"utf-8\"><title>支付成功</title><p>支付成功</p>");
}

// Pages are 1-based and p and page_size are at least 1; page 2 of size 10 holds the user's tokens
// 10 to 19 in stored order. total counts all of the user's tokens.
Outgoing Relay::list_tokens(const User& u, const std::string& query) {
    auto q = parse_query(query);
    std::int64_t p = std::max<std::int64_t>(1, int_param(q, "p", 1));
    std::int64_t size = std::max<std::int64_t>(1, int_param(q, "page_size", 10));
    Json items = Json::array();
    std::int64_t total = 0;
    for (const Json& t : tokens_) {
        if (t["user_id"] != u.id) continue;
        if (total >= (p - 1) * size && total < p * size) {
            Json copy = t;
            std::string key = t["key"].get<std::string>();
            // Keys longer than 8 characters keep their first and last four: "abcdefghij" shows as
            // "abcd**********ghij"; shorter keys show as "****".
            copy["key"] = key.size() > 8 ? key.substr(0, 4) + "**********" + key.substr(key.size() - 4) : "****";
            items.push_back(std::move(copy));
        }
        ++total;
    }
    Json data = Json::object();
    data["page"] = p;
    data["page_size"] = size;
    data["total"] = total;
    data["items"] = items;
    return ok(data);
}

// A name is required for both create and update, and update finds the token by id and owner. Every
// body field except id, user_id and key is then copied, so the caller can set status, quota fields
// and the like.
Outgoing Relay::save_token(const User& u, const Json& body, bool update) {
    if (!body.is_object()) return refuse("无效的参数");
    std::string name = text_of(body, "name");
    if (name.empty()) return refuse("令牌名称不能为空");
    Json* target = nullptr;
    if (update) {
        std::int64_t id = static_cast<std::int64_t>(number_of(body, "id", 0));
        for (Json& t : tokens_)
            if (t["id"] == id && t["user_id"] == u.id) target = &t;
        if (!target) return refuse("令牌不存在");
    } else {
        Json t = Json::object();
        t["id"] = next_token_id_++;
        t["user_id"] = u.id;
        t["key"] = random_text(48, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
        t["status"] = 1;
        t["created_time"] = now_s();
        t["accessed_time"] = now_s();
        t["used_quota"] = 0;
        tokens_.push_back(std::move(t));
        // The pointer is taken after push_back, so the growth of tokens_ cannot leave it dangling.
        target = &tokens_.back();
    }
    for (auto& [k, v] : body.items())
        if (k != "id" && k != "user_id" && k != "key") (*target)[k] = v;
    return ok_empty();
}

// Returns the full keys of the listed ids the user owns, keyed by decimal id; other ids are left
// out. ids are compared as JSON values, so "3" as a string does not match id 3.
Outgoing Relay::batch_keys(const User& u, const Json& body) {
    Json ids = body.is_object() ? body.value("ids", Json()) : Json();
    if (!ids.is_array() || ids.empty()) return refuse("无效的参数");
    Json keys = Json::object();
    for (const Json& id : ids)
        for (const Json& t : tokens_)
            if (t["id"] == id && t["user_id"] == u.id) keys[std::to_string(t["id"].get<std::int64_t>())] = t["key"];
    return ok(Json{{"keys", keys}});
}

// Unlike the list, this answers with the full, unmasked key.
Outgoing Relay::single_key(const User& u, std::int64_t id) {
    for (const Json& t : tokens_)
        if (t["id"] == id && t["user_id"] == u.id) return ok(Json{{"key", t["key"]}});
    return refuse("令牌不存在");
}

// type 0 means any type, and a start or end of 0 means no bound on that side; both bounds are
// inclusive.
Outgoing Relay::log_self(const User& u, const std::string& query) {
    auto q = parse_query(query);
    std::int64_t type = int_param(q, "type", 0);
    std::int64_t start = int_param(q, "start_timestamp", 0);
    std::int64_t end = int_param(q, "end_timestamp", 0);
    std::int64_t p = std::max<std::int64_t>(1, int_param(q, "p", 1));
    std::int64_t size = std::max<std::int64_t>(1, int_param(q, "page_size", 10));
    std::vector<const Json*> hits;
    for (const Json& l : logs_) {
        if (l["user_id"] != u.id) continue;
        auto at = static_cast<std::int64_t>(number_of(l, "created_at", 0));
        if (type != 0 && static_cast<std::int64_t>(number_of(l, "type", 0)) != type) continue;
        if (start != 0 && at < start) continue;
        if (end != 0 && at > end) continue;
        hits.push_back(&l);
    }
    // Newest first by created_at, then the higher id first among equal times.
    std::stable_sort(hits.begin(), hits.end(), [](const Json* a, const Json* b) {
        return std::make_pair(number_of(*a, "created_at", 0), number_of(*a, "id", 0)) >
               std::make_pair(number_of(*b, "created_at", 0), number_of(*b, "id", 0));
    });
    Json items = Json::array();
    // Same paging as list_tokens; total is the number of matching logs, not the size of the page.
    for (std::size_t i = static_cast<std::size_t>((p - 1) * size); i < hits.size() && i < static_cast<std::size_t>(p * size); ++i)
        items.push_back(*hits[i]);
    Json data = Json::object();
    data["page"] = p;
    data["page_size"] = size;
    data["total"] = hits.size();
    data["items"] = items;
    return ok(data);
}

// Authenticates by API token rather than by sign-in: the bearer value, with "sk-" removed, must
// equal a stored key. The list comes from models_ under the token's group, or under "*" when the
// group has no entry. Errors come as an error object, not as success and message.
Outgoing Relay::models(const Incoming& in) {
    std::string auth = header_of(in, "Authorization");
    std::string key = auth.rfind("Bearer ", 0) == 0 ? strip_key_prefix(auth.substr(7)) : "";
    const Json* token = nullptr;
    // The loop does not stop at a match, so with duplicate keys the last token wins.
    for (const Json& t : tokens_)
        if (!key.empty() && t["key"] == key) token = &t;
    if (!token) {
        Json err = {{"error", {{"message", "无效的令牌"}, {"type", "new_api_error"}}}};
        return json_answer(err, 401);
    }
    std::string group = text_of(*token, "group");
    Json ids = models_.contains(group) ? models_[group] : models_.value("*", Json::array());
    Json data = Json::array();
    for (const Json& id : ids) data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "custom"}});
    Json j = Json::object();
    j["object"] = "list";
    j["data"] = data;
    j["success"] = true;
    return json_answer(j);
}

// Test hooks, reached only under /__fake/; they change state directly and answer with ok or an
// error field rather than in the API's success format.
Outgoing Relay::control(const Incoming& in, const std::string& path, const std::string& query) {
    Json body = parse_body(in.body);
    if (path == "/__fake/reset") {
        reset_locked();
        return json_answer({{"ok", true}});
    }
    // Seeds on top of the current state; a reset first gives a clean slate.
    if (path == "/__fake/seed") return json_answer(seed_locked(body));
    // Queues a failure: method defaults to "*", status to 500, count to 1 and delay to 0. A
    // non-string body is stored as its JSON text, and only header pairs of two strings are kept.
    if (path == "/__fake/fail") {
        Failure f;
        f.method = body.value("method", "*");
        f.path = body.value("path", "");
        f.status = body.value("status", 500u);
        if (body.contains("body")) f.body = body["body"].is_string() ? body["body"].get<std::string>() : body["body"].dump();
        f.content_type = body.value("content_type", "application/json; charset=utf-8");
        for (const Json& h : body.value("headers", Json::array()))
            if (h.is_array() && h.size() == 2 && h[0].is_string() && h[1].is_string())
                f.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
        f.count = body.value("count", 1);
        f.delay_ms = body.value("delay_ms", 0);
        if (f.path.empty()) return json_answer({{"ok", false}, {"error", "path is required"}}, 400);
        failures_.push_back(std::move(f));
        return json_answer({{"ok", true}});
    }
    if (path == "/__fake/requests" && in.method == "GET") return json_answer({{"requests", requests_}});
    if (path == "/__fake/requests/clear") {
        requests_.clear();
        return json_answer({{"ok", true}});
    }
    // Sets the expiry of the user's access tokens, or of everyone's when no username is given, to
    // now plus expires_in; the default -1 makes them expired at once. An unknown username changes
    // nothing.
    if (path == "/__fake/expire") {
        std::string name = body.value("username", "");
        std::int64_t in_s = body.value("expires_in", std::int64_t{-1});
        User* u = name.empty() ? nullptr : user_by_name(name);
        for (auto& [tok, a] : access_tokens_)
            if (name.empty() || (u && a.user_id == u->id)) a.expires_at = now_s() + in_s;
        return json_answer({{"ok", true}});
    }
    // Ends every cookie session, auth session and access token of the user, or of all users when
    // no username is given; an unknown username ends nothing.
    if (path == "/__fake/revoke") {
        std::string name = body.value("username", "");
        User* u = name.empty() ? nullptr : user_by_name(name);
        auto gone = [&](std::int64_t id) { return name.empty() || (u && id == u->id); };
        for (auto it = auth_sessions_.begin(); it != auth_sessions_.end();)
            it = gone(it->second) ? auth_sessions_.erase(it) : std::next(it);
        for (auto it = cookie_sessions_.begin(); it != cookie_sessions_.end();)
            it = gone(it->second) ? cookie_sessions_.erase(it) : std::next(it);
        for (auto it = access_tokens_.begin(); it != access_tokens_.end();)
            it = gone(it->second.user_id) ? access_tokens_.erase(it) : std::next(it);
        return json_answer({{"ok", true}});
    }
    // Sets the quota outright, without adding, for the named user or for every user.
    if (path == "/__fake/quota") {
        if (!body.contains("quota") || !body["quota"].is_number())
            return json_answer({{"ok", false}, {"error", "quota must be a number"}}, 400);
        const double quota = body["quota"].get<double>();
        std::string name = body.value("username", "");
        if (!name.empty() && !user_by_name(name)) return json_answer({{"ok", false}, {"error", "no such user"}}, 404);
        for (User& u : users_)
            if (name.empty() || u.username == name) u.quota = quota;
        return json_answer({{"ok", true}});
    }
    if (path == "/__fake/verification") {
        auto q = parse_query(query);
        std::string email = q.count("email") ? q["email"] : "";
        auto it = codes_.find(email);
        if (it == codes_.end()) return json_answer({{"ok", false}, {"error", "no code for this e-mail"}}, 404);
        return json_answer({{"email", email}, {"code", it->second}});
    }
    if (path == "/__fake/state") {
        Json users = Json::array();
        for (const User& u : users_) users.push_back(user_json(u));
        return json_answer({{"users", users}, {"tokens", tokens_}, {"groups", groups_}, {"logs", logs_}});
    }
    // The payment page takes its form from the POST body or, for other methods, from the query.
    if (path == "/__fake/pay") return fake_pay(in.method == "POST" ? in.body : query);
    return json_answer({{"ok", false}, {"error", "unknown control path"}}, 404);
}

}  // namespace fakerelay
