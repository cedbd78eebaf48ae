// The account's API tokens: paged listing, token bodies and keys against the fake relay server,
// and the rules that read key answers and turn key texts into route keys.
#include <gmock/gmock.h>

#include "account/tokens.hpp"
#include "core/json.hpp"
#include "relay_fixture.hpp"

namespace {

using accounttest::Json;
using accounttest::RelayTest;

// The request target of one listing page; every page asks for 100 tokens, which is also the page
// size the listing treats as full.
std::string page_target(int page) { return "/api/token/?p=" + std::to_string(page) + "&page_size=100"; }

// Keeps only the targets, in the order the fake relay recorded them.
std::vector<std::string> targets(const std::vector<testsupport::RecordedRequest>& seen) {
    std::vector<std::string> out;
    for (const auto& r : seen) out.push_back(r.target);
    return out;
}

class TokensTest : public RelayTest {
protected:
    // Seeds the fake relay with n tokens owned by alice, named t1 to tn; the relay numbers them
    // from 1, as the listing test checks.
    void seed_tokens(int n) {
        Json seed = {{"tokens", Json::array()}};
        for (int i = 1; i <= n; ++i) seed["tokens"].push_back({{"username", "alice"}, {"name", "t" + std::to_string(i)}});
        relay.seed(seed);
    }
};

TEST_F(TokensTest, ListingReadsPagesUntilTheTotal) {
    seed_tokens(250);
    sign_in();
    // 250 tokens at 100 per page take three requests: the listing stops once it holds the total,
    // without asking for a fourth page.
    auto tokens = account::list_account_tokens(state, client);
    ASSERT_TRUE(tokens) << tokens.error();
    ASSERT_EQ(tokens->size(), 250u);
    for (std::size_t i = 0; i < tokens->size(); ++i) EXPECT_EQ((*tokens)[i]["id"], i + 1);
    EXPECT_EQ(targets(relay.requests()), (std::vector<std::string>{page_target(1), page_target(2), page_target(3)}));

    // An error on any page ends the listing with that error.
    relay.clear_requests();
    relay.fail("GET", page_target(2), 503, R"({"success":false,"message":"令牌服务维护中"})");
    auto failed = account::list_account_tokens(state, client);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "令牌服务维护中");
    // Only pages 1 and 2 were asked for: the failure ends the listing before page 3, and its error
    // text is the server's message field.
    EXPECT_EQ(relay.requests().size(), 2u);
}

// With every page full and no total given, the listing keeps paging and stops after page 99: 99
// pages of 100 tokens make 9900.
TEST_F(TokensTest, FullPagesWithoutATotalRunToPage99) {
    sign_in();
    Json page = Json::array();
    for (int i = 0; i < 100; ++i) page.push_back({{"id", i}, {"name", "n"}});
    relay.fail("GET", "/api/token/", 200, Json({{"success", true}, {"data", page}}).dump(), 0);
    auto tokens = account::list_account_tokens(state, client);
    ASSERT_TRUE(tokens) << tokens.error();
    EXPECT_EQ(tokens->size(), 9900u);
    auto seen = relay.requests();
    ASSERT_EQ(seen.size(), 99u);
    EXPECT_EQ(seen.back().target, page_target(99));
}

TEST_F(TokensTest, PageShapes) {
    sign_in();
    struct Case {
        const char* data;
        std::size_t count;
    };
    // Each shape is one short page, so exactly one request is made; data holding no array, or an
    // object without items, data or value, lists nothing rather than failing.
    const Case cases[] = {
        {R"({"items":[{"id":1},{"id":2}],"total":2})", 2},
        {R"({"data":[{"id":1}]})", 1},
        {R"({"value":[{"id":1}]})", 1},
        {R"([{"id":1},{"id":2},{"id":3}])", 3},
        // The first present key decides, even when it holds no array.
        {R"({"items":"none","data":[{"id":1}]})", 0},
        {R"({"total":5})", 0},
        {R"("text")", 0},
    };
    for (const auto& c : cases) {
        relay.clear_requests();
        relay.fail("GET", "/api/token/", 200, std::string(R"({"success":true,"data":)") + c.data + "}");
        auto tokens = account::list_account_tokens(state, client);
        ASSERT_TRUE(tokens) << c.data;
        EXPECT_EQ(tokens->size(), c.count) << c.data;
        EXPECT_EQ(relay.requests().size(), 1u) << c.data;
    }
}

TEST_F(TokensTest, CreateUpdateAndReadKeysOnTheWire) {
    sign_in();
    ASSERT_TRUE(account::account_get_data(state, client, "POST", "/api/token/",
                                          account::token_body("route-a", "default", account::TokenBodyOrder::Codex)));
    // The Codex order puts group near the end; a never-expiring unlimited token is encoded as
    // expired_time -1 with remain_quota 0 and unlimited_quota true.
    EXPECT_EQ(relay.requests().at(0).body,
              R"({"name":"route-a","expired_time":-1,"remain_quota":0,"unlimited_quota":true,"model_limits_enabled":false,)"
              R"("model_limits":"","allow_ips":"","group":"default","cross_group_retry":false})");

    auto tokens = account::list_account_tokens(state, client);
    ASSERT_TRUE(tokens);
    const Json* token = account::find_token_by_name(*tokens, "route-a");
    ASSERT_TRUE(token);
    auto id = account::token_id(*token);
    ASSERT_TRUE(id);

    relay.clear_requests();
    ASSERT_TRUE(account::account_get_data(
        state, client, "PUT", "/api/token/",
        account::token_body("route-a", "vip", account::TokenBodyOrder::NameGroupFirst, *id)));
    // The other order moves group right after name and appends the id last, which is how the
    // update names its token.
    EXPECT_EQ(relay.requests().at(0).body,
              R"({"name":"route-a","group":"vip","expired_time":-1,"remain_quota":0,"unlimited_quota":true,)"
              R"("model_limits_enabled":false,"model_limits":"","allow_ips":"","cross_group_retry":false,"id":)" +
                  std::to_string(*id) + "}");
    // The fake relay's own store shows the update took effect and holds the raw key for the checks
    // below.
    const Json stored_token = relay.state()["tokens"][0];
    EXPECT_EQ(stored_token["group"], "vip");
    const std::string key = stored_token["key"];

    relay.clear_requests();
    auto batch = account::account_get_data(state, client, "POST", "/api/token/batch/keys", account::key_request_body({*id}));
    ASSERT_TRUE(batch) << batch.error();
    EXPECT_EQ(relay.requests().at(0).body, R"({"ids":[)" + std::to_string(*id) + "]}");
    auto text = account::batch_key_text(*batch, *id, "route-a");
    ASSERT_TRUE(text);
    // The stored key has no prefix, so route_key adds sk- to the batch answer's text.
    EXPECT_EQ(account::route_key(*text), "sk-" + key);

    relay.clear_requests();
    auto single = account::fetch_token_key(state, client, *id);
    ASSERT_TRUE(single) << single.error();
    EXPECT_EQ(relay.requests().at(0).target, "/api/token/" + std::to_string(*id) + "/key");
    // The single-key answer gives the raw stored key, without a prefix.
    EXPECT_EQ(account::single_key_text(*single), key);

    account::AccountState signed_out;
    // Without a signed-in state both calls fail with the same sign-in message.
    EXPECT_EQ(account::list_account_tokens(signed_out, client).error(), "请先登录。");
    EXPECT_EQ(account::fetch_token_key(signed_out, client, 1).error(), "请先登录。");
}

TEST(TokenAnswers, FindingTokensAndTheirIds) {
    std::vector<Json> tokens = {Json::parse(R"({"id":"1","name":"a"})"), Json::parse(R"({"id":2,"name":"a"})"),
                                Json::parse(R"({"id":3.0,"name":"b"})"), Json::parse(R"({"id":4,"name":"B"})")};
    // Names match exactly and the first match wins: two tokens are named a, and B does not find b.
    EXPECT_EQ(account::find_token_by_name(tokens, "a"), &tokens[0]);
    EXPECT_EQ(account::find_token_by_name(tokens, "B"), &tokens[3]);
    EXPECT_EQ(account::find_token_by_name(tokens, "c"), nullptr);
    EXPECT_EQ(account::token_id(tokens[0]), std::nullopt);  // a text is no id
    EXPECT_EQ(account::token_id(tokens[1]), 2);
    EXPECT_EQ(account::token_id(tokens[2]), std::nullopt);  // nor a floating-point number
    // Only integer ids count; the largest unsigned 64-bit number is refused too.
    EXPECT_EQ(account::token_id(Json::parse(R"({"id":18446744073709551615})")), std::nullopt);
}

TEST(TokenAnswers, BatchKeyTable) {
    struct Case {
        const char* data;
        std::optional<std::string> key;  // of token 17 named "route-a"
    };
    const Case cases[] = {
        {R"({"keys":{"17":"k17","route-a":"kn"}})", "k17"},
        {R"({"17":"k17"})", "k17"},
        {R"({"keys":{"route-a":{"key":"kn"}}})", "kn"},
        {R"({"keys":{"17":{"token":"tt"}}})", "tt"},
        {R"({"keys":[{"token_id":17,"key":"k"}]})", "k"},
        {R"({"value":[{"id":5,"name":"route-a","token":"t"}]})", "t"},
        {R"([{"id":16,"key":"x"},{"id":17,"key":"k"}])", "k"},
        // `id` wins over `token_id`: neither the id nor the name matches.
        {R"({"keys":[{"id":3,"token_id":17,"key":"k"}]})", std::nullopt},
        {R"({"keys":[]})", std::nullopt},
        {R"({"keys":"k"})", std::nullopt},
        {R"({"keys":{"18":"k"}})", std::nullopt},
    };
    // The answer may be an object of keys, under keys or at the top, looked up by id text before
    // name, whose values are strings or objects with key or token; or an array of entries matched
    // by id or token_id, or else by name, as in the value row where id 5 misses but the name
    // matches. Any other shape or no match gives no key.
    for (const auto& c : cases) EXPECT_EQ(account::batch_key_text(Json::parse(c.data), 17, "route-a"), c.key) << c.data;

    // key is preferred over token, a non-string key gives nothing, and a bare string is not read
    // as a key.
    EXPECT_EQ(account::single_key_text(Json::parse(R"({"key":"a","token":"b"})")), "a");
    EXPECT_EQ(account::single_key_text(Json::parse(R"({"token":"b"})")), "b");
    EXPECT_EQ(account::single_key_text(Json::parse(R"({"key":5})")), std::nullopt);
    EXPECT_EQ(account::single_key_text(Json::parse(R"("sk-a")")), std::nullopt);
}

TEST(TokenAnswers, KeyTextToRouteKeyTable) {
    using K = std::optional<std::string>;
    const K none;
    // The relay's keys are 48 random letters and digits without the prefix: about one in 3,844
    // begins with the two prefix letters, and that key must keep them.
    const std::string random_key = "skQ3vN0aLm7PzR2tYx8WcK4dHj6UeB1oFg5ViSnA9rTq0Mly";
    struct Case {
        std::string text;
        K key;
    };
    const Case cases[] = {
        {"", none},
        {"sk", none},
        {"sk-", none},
        {" sk- ", none},
        {"abc", "sk-abc"},
        {random_key, "sk-" + random_key},
        {"skabc", "sk-skabc"},
        {"sksk-abc", "sk-sksk-abc"},
        {"sk-abc", "sk-abc"},
        {"sk--abc", "sk--abc"},
        {"-abc", "sk--abc"},
        {"SK-abc", "sk-SK-abc"},
        {"  sk-abc ", "sk-abc"},
        {" skabc\n", "sk-skabc"},
    };
    // Surrounding whitespace is trimmed first; the prefix is added unless the text already starts
    // with sk- exactly, case included, so skabc and SK-abc get it while sk--abc keeps its own; a
    // text that is empty, sk or sk- gives no key.
    for (const auto& c : cases) EXPECT_EQ(account::route_key(c.text), c.key) << "[" << c.text << "]";
}

}  // namespace
