// Pure parts of the request core: cookie merging and the user texts of failed answers.
#include <gtest/gtest.h>

#include "account/request.hpp"
#include "core/url.hpp"

namespace {

using core::Json;

TEST(MergeCookies, Table) {
    struct Case {
        const char* stored;
        core::HttpHeaders headers;
        const char* merged;
    };
    const Case cases[] = {
        // Name order, attributes dropped, a later value replaces an earlier one.
        {"b=2; a=1", {{"Set-Cookie", "a=9; Path=/; HttpOnly"}}, "a=9; b=2"},
        {"", {{"set-cookie", "s=1"}, {"Content-Type", "x"}, {"SET-COOKIE", "s=2; Max-Age=0"}}, "s=2"},
        // Stored pieces are trimmed; empty pieces and pieces without "=" are skipped.
        {"  c=3 ;; junk ; d=4", {}, "c=3; d=4"},
        // Only the first "=" splits; a Set-Cookie without "=" is skipped.
        {"", {{"Set-Cookie", "flag; Path=/"}, {"Set-Cookie", "v=a=b; Secure"}}, "v=a=b"},
        // A value that is not plain header text is skipped.
        {"x=1", {{"Set-Cookie", "y=\x01"}}, "x=1"},
        // Nothing usable: the stored header stays as it was.
        {"junk", {}, "junk"},
        {"", {}, ""},
        // Byte order, not case-insensitive order.
        {"a=1", {{"Set-Cookie", "B=2"}}, "B=2; a=1"},
    };
    for (const auto& c : cases) {
        account::AccountState s;
        s.cookie_header = c.stored;
        account::merge_cookies(s, c.headers);
        EXPECT_EQ(s.cookie_header, c.merged) << c.stored;
    }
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
