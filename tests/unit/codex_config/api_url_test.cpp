/*
 * Checks two parts of API route setup, each failure carrying its own error text. normalize_api_url
 * trims spaces, drops query, fragment and trailing slashes, and refuses local hosts, non-HTTP
 * schemes and text without a scheme. parse_route_models turns a models answer into an ordered list
 * of usable ids.
 */
#include "codex/api_url.hpp"

#include <gtest/gtest.h>

#include "codex/route_models.hpp"
#include "core/json.hpp"

namespace {

TEST(ApiUrl, NormalisesAndRefusesLocalHosts) {
    struct Case {
        const char* input;
        const char* result;  // the URL, or the error text
        bool ok;
    };
    const std::vector<Case> cases = {
        {"  https://relay.example:8443/v1/?a=1#frag ", "https://relay.example:8443/v1", true},
        {"http://127.0.0.2:9000/v1//", "http://127.0.0.2:9000/v1", true},
        {"https://localhost/v1", "API 请求地址无效或需要本地路由。", false},
        {"http://LOCALHOST:3000", "API 请求地址无效或需要本地路由。", false},
        {"http://127.0.0.1:8080/v1", "API 请求地址无效或需要本地路由。", false},
        {"http://[::1]:8080/v1", "API 请求地址无效或需要本地路由。", false},
        {"http://[0:0:0:0:0:0:0:1]/v1", "API 请求地址无效或需要本地路由。", false},
        {"ftp://relay.example/v1", "服务地址必须是 HTTP 或 HTTPS。", false},
        {"relay.example/v1", "服务地址格式无效。", false},
        {"", "服务地址格式无效。", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = codex::normalize_api_url(c.input);
        ASSERT_EQ(r.ok(), c.ok) << (r ? *r : r.error());
        EXPECT_EQ(r ? *r : r.error(), c.result);
    }
}

// Ids keep their first position and their surrounding spaces. Repeats, blank ids, ids with control
// characters such as tab or U+0085, non-text ids and entries without an id are dropped. Missing or
// non-array data gives an empty list, while a body that is not JSON fails.
TEST(RouteModels, KeepsUsableIdsOnceInAnswerOrder) {
    struct Case {
        const char* name;
        const char* body;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases = {
        {"repeats, blanks and control characters",
         R"({"data":[{"id":"a"},{"id":"a"},{"id":" "},{"id":"b\tc"},{"id":"d\u0085"},{"id":7},"x",)"
         R"({"id":" e "},{"name":"f"}]})",
         {"a", " e "}},
        {"data missing", R"({"object":"list"})", {}},
        {"data not an array", R"({"data":{"id":"a"}})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ids = codex::parse_route_models(c.body);
        ASSERT_TRUE(ids.ok()) << ids.error();
        EXPECT_EQ(*ids, c.ids);
    }
    auto bad = codex::parse_route_models("<html>");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "当前 API 分组返回的模型列表格式有误。");
}

}  // namespace
