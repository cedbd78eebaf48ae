// Pure parts of the request core: the stored form of the cookie jar and the user texts of failed
// answers.
#include <gtest/gtest.h>

#include "account/request.hpp"
#include "core/json.hpp"
#include "core/url.hpp"

namespace {

using core::Json;

TEST(SessionCookieJar, StoredTextToJarAndBack) {
    struct Case {
        const char* base_url;
        std::string stored;
        core::CookieJar jar;
    };
    const std::string line = "#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t1900000000\tsession\tabc";
    const std::string scoped = "relay.example\tFALSE\t/api/user/auth\tTRUE\t0\trefresh\tr1";
    const Case cases[] = {
        // The jar's own form, one cookie a line.
        {"http://127.0.0.1:3000", line + "\n" + scoped, {line, scoped}},
        {"http://127.0.0.1:3000", "", {}},
        // A header-style text of an earlier version: host-only cookies of the server, every path;
        // pieces are trimmed, pieces without a name or "=" and values that are no header text dropped.
        {"https://Relay.Example", "b=2; a=1;; junk ; =x; c=v=w; d=\x01",
         {"relay.example\tFALSE\t/\tFALSE\t0\tb\t2", "relay.example\tFALSE\t/\tFALSE\t0\ta\t1",
          "relay.example\tFALSE\t/\tFALSE\t0\tc\tv=w"}},
        {"http://[::1]:8080", "s=1", {"::1\tFALSE\t/\tFALSE\t0\ts\t1"}},
        // Without a server there is nobody the old cookies could belong to.
        {"", "s=1", {}},
    };
    for (const auto& c : cases) {
        account::AccountState s;
        s.base_url = c.base_url;
        s.cookie_header = c.stored;
        EXPECT_EQ(account::session_cookie_jar(s), c.jar) << c.stored;
    }
    account::AccountState s;
    account::store_session_cookies(s, {line, scoped});
    EXPECT_EQ(s.cookie_header, line + "\n" + scoped);
    EXPECT_EQ(account::session_cookie_jar(s), (core::CookieJar{line, scoped}));
    account::store_session_cookies(s, {});
    EXPECT_EQ(s.cookie_header, "");
}

TEST(HttpStatusMessage, Table) {
    struct Case {
        long status;
        const char* body;
        const char* text;
    };
    const Case cases[] = {
        {429, R"({"message":"慢一点"})", "操作过于频繁，请稍后再试。"},
        {401, R"({"message":"未登录"})", "登录会话已过期，请重新登录。"},
        {502, "{}", "服务器暂时异常，请稍后重试。"},
        {500, R"({"message":""})", "服务器暂时异常，请稍后重试。"},
        {500, R"({"message":5,"error":"数据库不可用"})", "服务器暂时异常，请稍后重试。"},
        {503, R"({"message":"系统维护中"})", "系统维护中"},
        {400, R"({"error":"参数不完整"})", "参数不完整"},
        // `message` present but not a text: the fallback, `error` is not consulted.
        {400, R"({"message":null,"error":"参数不完整"})", "请求失败（HTTP 400）。"},
        {404, "{}", "请求失败（HTTP 404）。"},
        {200, R"({"success":false})", "请求失败（HTTP 200）。"},
        {200, R"({"success":false,"message":"余额不足"})", "余额不足"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(account::http_status_message(c.status, Json::parse(c.body)), c.text) << c.status << " " << c.body;
}

TEST(HttpStatusMessage, ServerTextGoesThroughTheSanitiser) {
    std::string text = account::http_status_message(
        400, Json::parse(R"({"message":"令牌 sk-abcdefghijklmnop 无效，见 https://relay.example/help"})"));
    EXPECT_EQ(text.find("sk-abcdefghijklmnop"), std::string::npos) << text;
    EXPECT_EQ(text.find("relay.example"), std::string::npos) << text;
    EXPECT_NE(text.find("令牌"), std::string::npos) << text;
}

TEST(AccountRequest, UserAgentNamesTheShell) {
    EXPECT_EQ(account::account_user_agent(), "Brisant/1.0.30 WebKitGTK macOS");
}

TEST(RequireLogin, RefusesWhenSignedOut) {
    EXPECT_TRUE(account::require_login(true));
    auto refused = account::require_login(false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "请先登录。");
}

}  // namespace

namespace {

TEST(NormalizeServiceUrl, Table) {
    struct Case {
        const char* input;
        const char* result;  // the URL, or the error text
        bool ok;
    };
    const Case cases[] = {
        {"  https://relay.example:8443/base/?a=1#frag ", "https://relay.example:8443/base", true},
        {"https://Relay.Example:443/", "https://relay.example", true},
        {"http://relay.example:80//", "http://relay.example", true},
        {"HTTP://relay.example/a/b/", "http://relay.example/a/b", true},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", true},
        {"ftp://relay.example", "服务地址必须是 HTTP 或 HTTPS。", false},
        // Another scheme without "//" is still another scheme, not bad input.
        {"mailto:admin@relay.example", "服务地址必须是 HTTP 或 HTTPS。", false},
        {" javascript:alert(1)", "服务地址必须是 HTTP 或 HTTPS。", false},
        {"relay.example:8080", "服务地址必须是 HTTP 或 HTTPS。", false},
        {"relay.example", "服务地址格式无效。", false},
        {"http://", "服务地址格式无效。", false},
        {"https://relay example", "服务地址格式无效。", false},
        {"   ", "服务地址格式无效。", false},
    };
    for (const auto& c : cases) {
        auto r = core::normalize_service_url(c.input);
        ASSERT_EQ(bool(r), c.ok) << c.input << " -> " << (r ? *r : r.error());
        EXPECT_EQ(r ? *r : r.error(), c.result) << c.input;
    }
}

}  // namespace
