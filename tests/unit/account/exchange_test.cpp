// The request core against the fake relay server over real HTTP: header order, token renewal
// before expiry and after a 401, the user texts of failed answers, and cookie keeping.
#include <gmock/gmock.h>

#include "account/tokens.hpp"
#include "core/json.hpp"
#include "core/timefmt.hpp"
#include "relay_fixture.hpp"

namespace {

using accounttest::Headers;
using accounttest::Json;
using accounttest::RelayTest;
using ::testing::AllOf;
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
    const std::string cookie = jar_cookie(state, "session");
    ASSERT_FALSE(cookie.empty());
    ASSERT_FALSE(state.auth_session_id.empty());
    relay.clear_requests();

    // The cookie engine puts its Cookie header before the caller's headers; the other session
    // headers follow the fixed ones in the table's order.
    const Headers session = {{"New-Api-User", state.user_id},
                             {"Authorization", "Bearer " + state.access_token},
                             {"X-Auth-Session", state.auth_session_id}};
    auto with_session = [&](Headers h) {
        h.insert(h.begin(), {"Cookie", cookie});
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
    const std::string sid = state.auth_session_id;
    ASSERT_TRUE(account::refresh_auth(state, client, true));
    seen = relay.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/api/user/auth/refresh");
    EXPECT_EQ(ours(seen[0]), (Headers{{"Cookie", cookie},
                                      {"Accept", "application/json"},
                                      {"Accept-Language", "zh-CN,zh;q=0.9"},
                                      {"User-Agent", kUa},
                                      {"Origin", base},
                                      {"Referer", base + "/"},
                                      {"Cache-Control", "no-cache, no-store"},
                                      {"Pragma", "no-cache"},
                                      {"Content-Type", "application/json"},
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
        std::string body;
        const char* type;
        const char* text;
    };
    const char* html = "text/html; charset=utf-8";
    const char* json = "application/json; charset=utf-8";
    // Nested one level past the readers' limit: an answer that does not parse.
    const std::string deep = R"({"success":true,"data":)" + testsupport::nested_arrays(core::kJsonMaxDepth) + "}";
    const Case cases[] = {
        {200, deep, json, "服务器响应格式异常，请稍后重试。"},
        {502, deep, json, "服务器暂时异常，请稍后重试。"},
        {404, deep, json, "请求失败（HTTP 404）。"},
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
        std::string body;
        std::string data;  // what account_get_data returns
    };
    const std::string deepest = testsupport::nested_arrays(core::kJsonMaxDepth - 1);  // the limit, with the envelope
    const Case cases[] = {
        {" \n ", "{}"},  // an empty body is an empty object
        {R"({"success":true,"data":)" + deepest + "}", deepest},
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

TEST_F(RelayTest, CookiesAreKeptAndSentByTheRulesBrowsersUse) {
    sign_in();
    const std::string session = jar_cookie(state, "session");
    ASSERT_THAT(session, ::testing::StartsWith("session="));
    relay.fail("GET", "/api/user/self", 200, R"({"success":true,"data":{}})", 1, "application/json",
               {{"Set-Cookie", "b=2; Path=/"},
                {"Set-Cookie", "a=9; Path=/; HttpOnly; Max-Age=60"},
                {"Set-Cookie", "scoped=1; Path=/api/token"},
                {"Set-Cookie", "here=1"},  // the default path: "/api/user"
                {"Set-Cookie", "foreign=1; Domain=example.com; Path=/"},
                {"Set-Cookie", "neighbour=1; Domain=127.0.0.2; Path=/"},
                {"Set-Cookie", "expired=1; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
                {"Set-Cookie", "broken"}});
    ASSERT_TRUE(account::account_get_data(state, client, "GET", "/api/user/self"));
    // Kept: the server's own cookies; dropped: other domains and expired ones. (Secure cookies
    // over plain HTTP are refused too, except from loopback hosts, which count as secure.)
    for (const char* name : {"foreign", "neighbour", "expired", "broken"}) EXPECT_EQ(jar_cookie(state, name), "") << name;
    EXPECT_THAT(*stored(), HasSubstr("\\tscoped\\t1"));

    relay.clear_requests();
    ASSERT_TRUE(account::refresh_balance(state, client));
    ASSERT_TRUE(account::list_account_tokens(state, client));
    auto sent = relay.requests();
    ASSERT_EQ(sent.size(), 2u);
    const std::string at_self = sent[0].header("Cookie").value_or("");
    const std::string at_tokens = sent[1].header("Cookie").value_or("");
    for (const std::string& c : {session, std::string("a=9"), std::string("b=2")}) {
        EXPECT_THAT(at_self, HasSubstr(c));
        EXPECT_THAT(at_tokens, HasSubstr(c));
    }
    // The path decides.
    EXPECT_THAT(at_self, AllOf(Not(HasSubstr("scoped=1")), HasSubstr("here=1")));
    EXPECT_THAT(at_tokens, AllOf(HasSubstr("scoped=1"), Not(HasSubstr("here=1"))));
    for (const char* name : {"foreign=", "neighbour=", "expired="}) EXPECT_THAT(at_self, Not(HasSubstr(name)));

    // A cookie the server expires is gone; cookies of a failed answer are kept in memory and
    // stored with the next successful exchange.
    relay.fail("GET", "/api/user/self", 500, R"({"success":false,"message":"坏了"})", 1, "application/json",
               {{"Set-Cookie", "b=; Path=/; Max-Age=0"}, {"Set-Cookie", "a=10; Path=/"}});
    ASSERT_FALSE(account::account_get_data(state, client, "GET", "/api/user/self"));
    EXPECT_EQ(jar_cookie(state, "b"), "");
    EXPECT_EQ(jar_cookie(state, "a"), "a=10");
    EXPECT_THAT(*stored(), HasSubstr("\\ta\\t9"));
    relay.clear_requests();
    ASSERT_TRUE(account::refresh_balance(state, client));
    EXPECT_THAT(relay.requests().at(0).header("Cookie").value_or(""), AllOf(HasSubstr("a=10"), Not(HasSubstr("b="))));
    EXPECT_THAT(*stored(), HasSubstr("\\ta\\t10"));

    // A session stored by an earlier version as a header text still signs the requests.
    state.cookie_header = session + "; old=1";
    relay.clear_requests();
    ASSERT_TRUE(account::refresh_balance(state, client));
    EXPECT_THAT(relay.requests().at(0).header("Cookie").value_or(""), AllOf(HasSubstr(session), HasSubstr("old=1")));
    EXPECT_EQ(jar_cookie(state, "old"), "old=1");
}

// No body (a password, say) and no credential reaches another server through a redirect: the
// request fails instead, and the other server's answer is never taken for this one's.
TEST_F(RelayTest, RedirectsToAnotherServerAreRefused) {
    testsupport::FakeRelay other;
    other.seed(Json::parse(R"({"users":[{"username":"alice","password":"secret123"}]})"));
    for (int status : {302, 307, 308}) {
        SCOPED_TRACE(status);
        relay.fail("POST", "/api/user/login", status, "", 1, "text/plain",
                   {{"Location", other.base_url() + "/api/user/login"}});
        auto in = account::account_login(state, client, relay.base_url(), "alice", "secret123");
        ASSERT_FALSE(in);
        EXPECT_EQ(in.error(), core::kCrossOriginRedirectRefused);
        EXPECT_FALSE(state.logged_in);

        sign_in();
        relay.fail("GET", "/api/user/self", status, "", 1, "text/plain",
                   {{"Location", other.base_url() + "/api/user/self"}});
        auto self = account::refresh_balance(state, client);
        ASSERT_FALSE(self);
        EXPECT_EQ(self.error(), core::kCrossOriginRedirectRefused);
        EXPECT_TRUE(other.requests().empty());
        account::clear_account_state(state);
    }

    // Within the server a redirect is followed with everything.
    relay.clear_requests();
    relay.fail("POST", "/api/user/login", 307, "", 1, "text/plain", {{"Location", "/api/user/login?again=1"}});
    ASSERT_TRUE(account::account_login(state, client, relay.base_url(), "alice", "secret123"));
    EXPECT_THAT(calls(), ElementsAre("POST /api/user/login", "POST /api/user/login"));
    EXPECT_EQ(relay.requests().at(1).body, R"({"username":"alice","password":"secret123"})");
    relay.clear_requests();
    relay.fail("GET", "/api/user/self", 302, "", 1, "text/plain", {{"Location", "/api/user/self?moved=1"}});
    ASSERT_TRUE(account::refresh_balance(state, client));
    auto moved = relay.requests().at(1);
    EXPECT_EQ(moved.target, "/api/user/self?moved=1");
    EXPECT_EQ(moved.header("Authorization"), "Bearer " + state.access_token);
    EXPECT_TRUE(moved.header("Cookie"));
}

TEST_F(RelayTest, CookiesAndCredentialsStayWithTheirServer) {
    sign_in();
    const std::string first_session = jar_cookie(state, "session"), first_base = state.base_url;
    const std::string first_jar = state.cookie_header;
    testsupport::FakeRelay other;
    other.seed(Json::parse(R"({"users":[{"username":"alice","password":"secret123"}]})"));

    // A failed sign-in elsewhere keeps the current server's cookies.
    EXPECT_FALSE(account::account_login(state, client, other.base_url(), "alice", "wrong-password"));
    EXPECT_EQ(state.cookie_header, first_jar);
    EXPECT_EQ(state.base_url, first_base);

    // Signing in elsewhere starts a new cookie jar: the first server's cookies are not sent there.
    ASSERT_TRUE(account::account_login(state, client, other.base_url(), "alice", "secret123"));
    EXPECT_EQ(state.base_url, other.base_url());
    EXPECT_EQ(account::session_cookie_jar(state).size(), 1u);
    EXPECT_NE(jar_cookie(state, "session"), first_session);
    other.clear_requests();
    ASSERT_TRUE(account::refresh_balance(state, client));
    EXPECT_EQ(other.requests().at(0).header("Cookie"), jar_cookie(state, "session"));
}

}  // namespace
