// The names, ids, profile shapes and key rules of the Claude gateway import, without a server.
#include <gtest/gtest.h>

#include "claude/gateway_import.hpp"
#include "claude/gateway_profiles.hpp"
#include "test_support.hpp"

namespace {

using core::Json;

TEST(ClaudeNames, ProfileIdsAndNameVariants) {
    // Independently computed from SHA-256("Ostrel\nN丨Cluade-3").
    EXPECT_EQ(claude::claude_profile_uuid("N丨Cluade-3"), "f3a27d10-0f3d-5746-8f32-916b5cd35967");
    // The default applied id is row 3's profile id, the same fallback the import uses.
    EXPECT_EQ(claude::default_applied_profile_id(), "f3a27d10-0f3d-5746-8f32-916b5cd35967");
    EXPECT_TRUE(claude::is_uuid_text(claude::claude_profile_uuid("anything")));
    // The rejected forms: empty, one digit short, x in place of a dash, and g, which is not a hex
    // digit.
    for (const char* bad : {"", "f3a27d10-0f3d-5746-8f32-916b5cd3596", "f3a27d10x0f3d-5746-8f32-916b5cd35967",
                            "g3a27d10-0f3d-5746-8f32-916b5cd35967"})
        EXPECT_FALSE(claude::is_uuid_text(bad)) << bad;

    // The first six variants are the table's token names in order. Older spellings and spacings
    // follow.
    const std::vector<std::string> variants = claude::claude_route_name_variants();
    ASSERT_EQ(variants.size(), 20u);
    EXPECT_EQ(std::vector<std::string>(variants.begin(), variants.begin() + 8),
              (std::vector<std::string>{"N丨Cluade", "N丨Cluade-2", "N丨Cluade-3", "N丨Cluade-4", "N丨Claude-VOSK-1",
                                        "N丨Claude-VOSK-2", "N丨Claude", "N 丨 Claude"}));
    EXPECT_EQ(variants[16], "N丨Claude-VOSK-2");
    EXPECT_EQ(variants[17], "N 丨 Claude-VOSK-2");
    EXPECT_EQ(variants[18], "N丨Cluade-VOSK-1");
    EXPECT_EQ(variants[19], "N丨Cluade-VOSK-2");
}

TEST(ClaudeNames, MissingGroupsInTableOrder) {
    // A group whose value is null counts as missing.
    auto groups = Json::parse(R"({"N丨Claude":{},"N丨Claude-2":{},"N丨Claude-3":{},"N丨Claude-4":null,
                                  "N丨Claude-VOSK-1":{}})");
    EXPECT_EQ(claude::missing_claude_groups(groups), (std::vector<std::string>{"N丨Claude-4", "N丨Claude-VOSK-2"}));
    // Input that is not an object lacks all six groups.
    EXPECT_EQ(claude::missing_claude_groups(Json::array()).size(), 6u);
}

TEST(ClaudeProfiles, ModelTiersAndFamilyDefaults) {
    // Matching ignores case. When both opus and haiku appear, opus wins. A name with neither, like
    // gpt-x, gets sonnet.
    for (auto [model, tier] : std::vector<std::pair<const char*, const char*>>{
             {"claude-3-HAIKU", "haiku"}, {"opus-haiku", "opus"}, {"Claude-Opus-4", "opus"}, {"gpt-x", "sonnet"}})
        EXPECT_EQ(claude::claude_model_tier(model), tier) << model;

    // isFamilyDefault is set only on the first model of each tier, so opus-a gets it and opus-b
    // does not.
    Json profile = claude::gateway_profile("https://relay.test", "sk-k", {"opus-a", "sonnet-a", "opus-b"});
    EXPECT_EQ(profile.dump(),
              R"({"inferenceProvider":"gateway","inferenceGatewayBaseUrl":"https://relay.test",)"
              R"("inferenceGatewayApiKey":"sk-k","inferenceCredentialKind":"static","inferenceGatewayAuthScheme":"bearer",)"
              R"("modelDiscoveryEnabled":true,"modelPrefer1mContext":false,"inferenceModels":[)"
              R"({"name":"opus-a","labelOverride":"opus-a","supports1m":false,"prefer1m":false,"anthropicFamilyTier":"opus","isFamilyDefault":true},)"
              R"({"name":"sonnet-a","labelOverride":"sonnet-a","supports1m":false,"prefer1m":false,"anthropicFamilyTier":"sonnet","isFamilyDefault":true},)"
              R"({"name":"opus-b","labelOverride":"opus-b","supports1m":false,"prefer1m":false,"anthropicFamilyTier":"opus"}]})");
}

// A profile is complete only if it parses, names the gateway provider and has a non-empty key and
// model list. A non-uuid id or a missing file is also not complete.
TEST(ClaudeProfiles, CompleteProfilesOnly) {
    testsupport::TempDir lib;
    const std::string id = claude::claude_profile_uuid("x");
    auto complete = claude::gateway_profile("https://r.test", "sk-k", {"m"});
    struct Case {
        const char* name;
        std::string body;
        bool complete;
    } cases[] = {
        {"complete", complete.dump(), true},
        {"no models", claude::gateway_profile("https://r.test", "sk-k", {}).dump(), false},
        {"no key", claude::gateway_profile("https://r.test", "", {"m"}).dump(), false},
        {"other provider", R"({"inferenceProvider":"bedrock","inferenceGatewayBaseUrl":"u","inferenceGatewayApiKey":"k","inferenceModels":[1]})", false},
        {"not JSON", "{", false},
    };
    for (const auto& c : cases) {
        testsupport::write_file(lib / (id + ".json"), c.body);
        EXPECT_EQ(claude::is_complete_gateway_profile(lib.path(), id), c.complete) << c.name;
    }
    EXPECT_FALSE(claude::is_complete_gateway_profile(lib.path(), "not-a-uuid"));
    EXPECT_FALSE(claude::is_complete_gateway_profile(lib.path(), claude::claude_profile_uuid("missing")));
}

TEST(ClaudeBaseUrl, NormalisedForTheGateway) {
    struct Case {
        const char* in;
        std::string out;  // or the error
        bool ok;
    } cases[] = {
        {" https://relay.test/v1/?q=1#frag ", "https://relay.test/v1", true},
        {"http://relay.test:8080//", "http://relay.test:8080", true},
        {"relay.test", "服务地址格式无效。", false},
        {"", "服务地址格式无效。", false},
        {"ftp://relay.test", "服务地址必须为有效的 HTTP 或 HTTPS 地址。", false},
        {"https://user:pw@relay.test", "服务地址必须为有效的 HTTP 或 HTTPS 地址。", false},
    };
    for (const auto& c : cases) {
        auto got = claude::normalize_claude_base_url(c.in);
        ASSERT_EQ(got.ok(), c.ok) << c.in;
        EXPECT_EQ(got.ok() ? *got : got.error(), c.out) << c.in;
    }
}

TEST(ClaudeKeys, KeyRuleAndLookup) {
    // Text starting "sk-" stays as it is. Any other text gets "sk-" put in front, so "skabc"
    // becomes "sk-skabc". "sk", "sk-" and empty text give no key.
    for (auto [text, key] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"sk-abc", "sk-abc"}, {"skabc", "sk-skabc"}, {"abc", "sk-abc"}, {"sk", std::nullopt},
             {"sk-", std::nullopt}, {"", std::nullopt}})
        EXPECT_EQ(claude::claude_route_key(text), key) << text;

    struct Case {
        const char* data;
        const char* want;
    } cases[] = {
        {R"({"keys":{"7":"k-by-id"}})", "k-by-id"},
        {R"({"keys":{"N丨Cluade":"k-by-name"}})", "k-by-name"},
        {R"({"keys":{"7":{"value":"k-in-value"}}})", "k-in-value"},
        {R"({"value":[{"id":"7","key":"k-array-id"}]})", "k-array-id"},
        {R"([{"name":"N丨Cluade","value":"k-array-name"}])", "k-array-name"},
        {R"({"keys":{"x":{"id":7,"key":"k-member-value"}}})", "k-member-value"},
        {R"({"keys":{"8":"other"}})", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(claude::claude_key_text(Json::parse(c.data), "7", "N丨Cluade"), c.want) << c.data;
}

}  // namespace
