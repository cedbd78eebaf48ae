// The request core against the fake relay server over real HTTP: header order, token renewal
// before expiry and after a 401, the user texts of failed answers, and cookie keeping.
#include <gmock/gmock.h>

#include "core/timefmt.hpp"
#include "relay_fixture.hpp"

namespace {

using accounttest::Headers;
using accounttest::Json;
using accounttest::RelayTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kUa = "Brisant/1.0.30 WebKitGTK macOS";

TEST_F(RelayTest, HeadersOfAnonymousSignedInAndRefreshRequestsInOrder) {
    ASSERT_TRUE(account::account_login(state, client, relay.base_url() + "/", accounttest::kUser, accounttest::kPassword));
    const std::string base = relay.base_url();
    auto login = relay.requests().at(0);
    EXPECT_EQ(login.target, "/api/user/login");
    EXPECT_EQ(ours(login), (Headers{{"Accept", "application/json"},
                                    {"Accept-Language", "zh-CN,zh;q=0.9"},
                                    {"User-Agent", kUa},
                                    {"Content-Type", "application/json"}}));
    EXPECT_EQ(login.body, R"({"username":"alice","password":"secret123"})");
    ASSERT_FALSE(state.cookie_header.empty());
    ASSERT_FALSE(state.auth_session_id.empty());
    relay.clear_requests();

    const Headers session = {{"Cookie", state.cookie_header},
                             {"New-Api-User", state.user_id},
                             {"Authorization", "Bearer " + state.access_token},
                             {"X-Auth-Session", state.auth_session_id}};
    auto with_session = [&](Headers h) {
        h.insert(h.end(), session.begin(), session.end());
        return h;
    };
    ASSERT_TRUE(account::refresh_balance(state, client));
    ASSERT_TRUE(account::calculate_topup_amount(state, client, 10));
    auto seen = relay.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(ours(seen[0]), with_session({{"Accept", "application/json"},
                                           {"Accept-Language", "zh-CN,zh;q=0.9"},
                                           {"User-Agent", kUa},
                                           {"Cache-Control", "no-cache, no-store"},
                                           {"Pragma", "no-cache"},
                                           {"Origin", base},
                                           {"Referer", base + "/"}}));
    // A signed-in POST has no cache headers and carries its body's type.
    EXPECT_EQ(ours(seen[1]), with_session({{"Accept", "application/json"},
                                           {"Accept-Language", "zh-CN,zh;q=0.9"},
                                           {"User-Agent", kUa},
                                           {"Origin", base},
                                           {"Referer", base + "/"},
                                           {"Content-Type", "application/json"}}));
    EXPECT_EQ(seen[1].body, R"({"amount":10})");

    // The renewal: no bearer token and no user id, the body "{}".
    relay.clear_requests();
    const std::string cookie = state.cookie_header, sid = state.auth_session_id;
    ASSERT_TRUE(account::refresh_auth(state, client, true));
    seen = relay.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/api/user/auth/refresh");
    EXPECT_EQ(ours(seen[0]), (Headers{{"Accept", "application/json"},
                                      {"Accept-Language", "zh-CN,zh;q=0.9"},
                                      {"User-Agent", kUa},
                                      {"Origin", base},
                                      {"Referer", base + "/"},
                                      {"Cache-Control", "no-cache, no-store"},
                                      {"Pragma", "no-cache"},
                                      {"Content-Type", "application/json"},
                                      {"Cookie", cookie},
                                      {"X-Auth-Session", sid}}));
    EXPECT_EQ(seen[0].body, "{}");

    // Session headers whose fields are empty are left out.
    relay.clear_requests();
    state.cookie_header.clear();
    state.user_id.clear();
    state.auth_session_id.clear();
    ASSERT_TRUE(account::refresh_balance(state, client));
    EXPECT_EQ(ours(relay.requests().at(0)), (Headers{{"Accept", "application/json"},
                                                     {"Accept-Language", "zh-CN,zh;q=0.9"},
                                                     {"User-Agent", kUa},
                                                     {"Cache-Control", "no-cache, no-store"},
                                                     {"Pragma", "no-cache"},
                                                     {"Origin", base},
                                                     {"Referer", base + "/"},
                                                     {"Authorization", "Bearer " + state.access_token}}));
}

TEST_F(RelayTest, TokenIsRenewedFromSixtySecondsBeforeItsExpiry) {
    struct Case {
        std::int64_t expires_in;  // relative to now; 0 means "unknown" (stored as 0)
        bool with_session_id;
        bool renewed;
    };
    // The clock has whole seconds: a second that ticks between setting the expiry and the check
    // moves "now" by one, so the case just outside the window keeps a second of margin.
    const Case cases[] = {{0, true, false}, {59, true, true}, {62, true, false}, {-5, true, true}, {59, false, false}};
    for (const auto& c : cases) {
        sign_in();
        state.access_expires_at = c.expires_in == 0 ? 0 : core::now_unix_s() + c.expires_in;
        if (!c.with_session_id) state.auth_session_id.clear();
        const std::string old_token = state.access_token;
        ASSERT_TRUE(account::refresh_balance(state, client)) << c.expires_in;
        if (c.renewed) {
            EXPECT_THAT(calls(), ElementsAre("POST /api/user/auth/refresh", "GET /api/user/self")) << c.expires_in;
            EXPECT_NE(state.access_token, old_token);
            EXPECT_GT(state.access_expires_at, core::now_unix_s() + 3600);
            EXPECT_EQ(relay.requests().at(1).header("Authorization"), "Bearer " + state.access_token);
        } else {
            EXPECT_THAT(calls(), ElementsAre("GET /api/user/self")) << c.expires_in;
            EXPECT_EQ(state.access_token, old_token);
        }
    }
}

TEST_F(RelayTest, UnauthorizedAnswerIsRetriedOnceWithARenewedToken) {
    sign_in();
    // The server no longer takes the token although the client thinks it is good for hours.
    relay.expire_tokens(-1);
    const std::string old_token = state.access_token;
    ASSERT_TRUE(account::refresh_balance(state, client));
    EXPECT_THAT(calls(), ElementsAre("GET /api/user/self", "POST /api/user/auth/refresh", "GET /api/user/self"));
    auto seen = relay.requests();
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + old_token);
    EXPECT_EQ(seen[2].header("Authorization"), "Bearer " + state.access_token);
    EXPECT_NE(state.access_token, old_token);
    EXPECT_EQ(state.balance_text, "$12.5");
    // The renewed token survives a restart.
    auto reloaded = account::load_account_session();
    EXPECT_EQ(reloaded.access_token, state.access_token);
    EXPECT_EQ(reloaded.access_expires_at, state.access_expires_at);
}

TEST_F(RelayTest, SecondUnauthorizedAnswerOrNoRenewableSessionEndsWithTheExpiredText) {
    struct Case {
        const char* name;
        bool clear_session_id;
        bool revoke;  // the renewal itself is refused
        std::vector<std::string> calls;
    };
    const std::string get = "GET /api/user/self", renew = "POST /api/user/auth/refresh";
    const Case cases[] = {
        {"second 401", false, false, {get, renew, get}},
        {"no session id", true, false, {get}},
        {"renewal refused", false, true, {get, renew}},
    };
    for (const auto& c : cases) {
        sign_in();
        if (c.clear_session_id) state.auth_session_id.clear();
        if (c.revoke)
            relay.revoke();
        else
            relay.fail("GET", "/api/user/self", 401, R"({"success":false,"message":"未登录"})", 2);
        const auto before = state;
        auto r = account::refresh_balance(state, client);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), "登录会话已过期，请重新登录。") << c.name;
        EXPECT_EQ(calls(), c.calls) << c.name;
        // Never signed out by a failure.
        EXPECT_TRUE(state.logged_in) << c.name;
        EXPECT_EQ(state.user_id, before.user_id) << c.name;
        EXPECT_EQ(state.auth_session_id, before.auth_session_id) << c.name;
        relay.reset();
        relay.seed(Json::parse(R"({"users":[{"username":"alice","password":"secret123"}]})"));
    }
}

TEST_F(RelayTest, FailedAnswersBecomeOneSentence) {
    sign_in();
    struct Case {
        int status;
        const char* body;
        const char* type;
        const char* text;
    };
    const char* html = "text/html; charset=utf-8";
    const char* json = "application/json; charset=utf-8";
    const Case cases[] = {
        {502, "<html><body>Bad Gateway</body></html>", html, "服务器暂时异常，请稍后重试。"},
        {200, "<!doctype html><p>maintenance</p>", html, "服务器响应格式异常，请稍后重试。"},
        {404, "<html>not found</html>", html, "请求失败（HTTP 404）。"},
        {429, R"({"success":false,"message":"slow down"})", json, "操作过于频繁，请稍后再试。"},
        {500, R"({"success":false,"message":""})", json, "服务器暂时异常，请稍后重试。"},
        {503, R"({"success":false,"message":"系统维护中"})", json, "系统维护中"},
        {400, R"({"error":"参数不完整"})", json, "参数不完整"},
        {200, R"({"success":false,"message":"余额不足"})", json, "余额不足"},
        {200, R"({"success":false})", json, "请求失败（HTTP 200）。"},
        // Top-up failures of real servers: no `success`, "error" as the message, the reason in data.
        {200, R"({"message":"error","data":"充值数量不能小于 5"})", json, "充值数量不能小于 5"},
        {200, R"({"message":"error"})", json, "请求失败（HTTP 200）。"},
    };
    for (const auto& c : cases) {
        relay.fail("GET", "/api/user/self", c.status, c.body, 1, c.type);
        const auto before = state;
        auto r = account::account_get_data(state, client, "GET", "/api/user/self");
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error(), c.text) << c.status << " " << c.body;
        EXPECT_EQ(state, before);
    }

    // A server that cannot be reached.
    auto closed = "http://127.0.0.1:" + std::to_string(testsupport::free_port());
    auto r = account::account_request(state, client, closed, "GET", "/api/status", std::nullopt, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "无法连接服务器，请检查网络和服务地址。");
    // A base URL that is no URL, and a signed-in request while signed out.
    r = account::account_request(state, client, "ftp://relay.example", "GET", "/", std::nullopt, false);
    EXPECT_EQ(r.error(), "服务地址必须是 HTTP 或 HTTPS。");
    account::AccountState signed_out;
    EXPECT_EQ(account::account_get_data(signed_out, client, "GET", "/api/user/self").error(), "请先登录。");
    EXPECT_EQ(account::refresh_balance(signed_out, client).error(), "请先登录。");
}

TEST_F(RelayTest, SuccessfulAnswerShapes) {
    sign_in();
    struct Case {
        const char* body;
        const char* data;  // what account_get_data returns
    };
    const Case cases[] = {
        {" \n ", "{}"},  // an empty body is an empty object
        {R"({"success":true,"message":"","data":{"a":1}})", R"({"a":1})"},
        {R"({"items":[1,2]})", R"({"items":[1,2]})"},  // no data: the whole body
        {R"({"success":"false","data":3})", "3"},        // only the JSON value false fails
        {R"({"success":true,"message":"error","data":"ok"})", R"("ok")"},
    };
    for (const auto& c : cases) {
        relay.fail("GET", "/api/user/self", 200, c.body);
        auto r = account::account_get_data(state, client, "GET", "/api/user/self");
        ASSERT_TRUE(r) << c.body << ": " << r.error();
        EXPECT_EQ(r->dump(), c.data) << c.body;
    }
}

TEST_F(RelayTest, CookiesAreMergedByNameAndSentBack) {
    sign_in();
    const std::string session = state.cookie_header;
    ASSERT_THAT(session, ::testing::StartsWith("session="));
    relay.fail("GET", "/api/user/self", 200, R"({"success":true,"data":{}})", 1, "application/json",
               {{"Set-Cookie", "b=2; Path=/"}, {"Set-Cookie", "a=9; HttpOnly; Max-Age=60"}, {"Set-Cookie", "broken"}});
    ASSERT_TRUE(account::account_get_data(state, client, "GET", "/api/user/self"));
    EXPECT_EQ(state.cookie_header, "a=9; b=2; " + session);
    EXPECT_THAT(*stored(), HasSubstr("\"cookieHeader\":\"a=9; b=2; " + session + "\""));

    // Cookies of a failed answer are kept in memory; the stored record changes only on success.
    relay.fail("GET", "/api/user/self", 500, R"({"success":false,"message":"坏了"})", 1, "application/json",
               {{"Set-Cookie", "a=10"}});
    ASSERT_FALSE(account::account_get_data(state, client, "GET", "/api/user/self"));
    EXPECT_EQ(state.cookie_header, "a=10; b=2; " + session);
    EXPECT_THAT(*stored(), HasSubstr("\"cookieHeader\":\"a=9; b=2; "));
    relay.clear_requests();
    ASSERT_TRUE(account::refresh_balance(state, client));
    EXPECT_EQ(relay.requests().at(0).header("Cookie"), "a=10; b=2; " + session);
    EXPECT_THAT(*stored(), HasSubstr("\"cookieHeader\":\"a=10; b=2; "));
}

TEST_F(RelayTest, CookiesAndCredentialsStayWithTheirServer) {
    sign_in();
    const std::string first_cookies = state.cookie_header, first_base = state.base_url;
    testsupport::FakeRelay other;
    other.seed(Json::parse(R"({"users":[{"username":"alice","password":"secret123"}]})"));

    // A failed sign-in elsewhere keeps the current server's cookies.
    EXPECT_FALSE(account::account_login(state, client, other.base_url(), "alice", "wrong-password"));
    EXPECT_EQ(state.cookie_header, first_cookies);
    EXPECT_EQ(state.base_url, first_base);

    // A redirect to another server carries none of the session's credentials.
    relay.fail("GET", "/api/user/self", 302, "", 1, "text/plain", {{"Location", other.base_url() + "/api/user/self"}});
    (void)account::account_get_data(state, client, "GET", "/api/user/self");
    auto redirected = other.requests();
    ASSERT_FALSE(redirected.empty());
    for (const char* name : {"Cookie", "Authorization", "New-Api-User", "X-Auth-Session"})
        EXPECT_FALSE(redirected[0].header(name)) << name;

    // Signing in elsewhere starts a new cookie jar: the first server's cookies are not sent there.
    ASSERT_TRUE(account::account_login(state, client, other.base_url(), "alice", "secret123"));
    EXPECT_EQ(state.base_url, other.base_url());
    EXPECT_THAT(state.cookie_header, ::testing::StartsWith("session="));
    EXPECT_THAT(state.cookie_header, Not(HasSubstr(first_cookies)));
    EXPECT_THAT(state.cookie_header, Not(HasSubstr(";")));
    other.clear_requests();
    ASSERT_TRUE(account::refresh_balance(state, client));
    EXPECT_EQ(other.requests().at(0).header("Cookie"), state.cookie_header);
}

}  // namespace
