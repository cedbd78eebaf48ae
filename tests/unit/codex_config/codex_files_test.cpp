/*
 * Drives the switch between the official ChatGPT login and API mode in a temporary Codex home.
 * remember_official_auth keeps the current auth.json as base64 in the vault state, and
 * apply_api_mode writes the route's key and provider. apply_official_mode puts the openai provider
 * back and, when asked, restores the saved login. The tests check that user comments, projects and
 * unowned keys survive both directions, and that each login-file case ends kept, restored or
 * removed. They also cover how a ChatGPT login is recognised and where the Codex home lies in test
 * mode.
 */
#include "codex/codex_files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "codex/model_catalog.hpp"
#include "codex/vault.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "sample_route.hpp"
#include "toml_check.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

// Pretty-printed, so a restore is checked byte for byte and not merely as equal JSON.
const std::string kChatgptLogin =
    "{\n  \"auth_mode\": \"ChatGPT\",\n  \"tokens\": {\"id_token\": \"t\"}\n}\n";
// base_url and service_tier "default" are there for API mode to remove. The comment line and the
// project table with its trailing comment must stay.
const std::string kUserConfig =
    "# mine\nmodel = \"m\"\nbase_url = \"x\"\nservice_tier = \"default\"\n"
    "[projects.\"/p\"] # trusted\ntrust_level = \"trusted\"\n";

using codex_test::sample_route;

TEST(OfficialMode, RoundTripThroughApiModeKeepsTheUsersSettings) {
    testsupport::TempDir dir;
    codex::VaultState v;
    v.codex_home = dir / ".codex";
    write_file(v.codex_home / "auth.json", kChatgptLogin);
    write_file(v.codex_home / "config.toml", kUserConfig);

    EXPECT_TRUE(codex::remember_official_auth(v));
    EXPECT_EQ(v.official_auth_base64, core::base64_encode(kChatgptLogin));
    // With the same login already saved, a second call reports false.
    EXPECT_FALSE(codex::remember_official_auth(v));

    ASSERT_TRUE(codex::apply_api_mode(v.codex_home, sample_route()).ok());
    EXPECT_EQ(read_file(v.codex_home / "auth.json"),
              R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-abc123"})");
    std::string api_text = read_file(v.codex_home / "config.toml");
    EXPECT_NE(api_text.find("# mine\n"), std::string::npos);
    auto api = codex_test::read_toml_strictly(api_text);
    ASSERT_TRUE(api.ok) << api.error << api_text;
    EXPECT_EQ(api.doc.at("model_provider"), "custom");
    // The model and reasoning effort come from the route and replace the user's "m".
    EXPECT_EQ(api.doc.at("model"), "gpt-6.1-sol");
    EXPECT_EQ(api.doc.at("model_reasoning_effort"), "high");
    EXPECT_EQ(api.doc.at("model_catalog_json"), (v.codex_home / codex::kModelCatalogFile).string());
    EXPECT_EQ(api.doc.at("disable_response_storage"), true);
    EXPECT_FALSE(api.doc.contains("base_url"));
    EXPECT_FALSE(api.doc.contains("service_tier"));
    EXPECT_EQ(api.doc.at("model_providers").at("custom"),
              core::Json::parse(R"({"name":"GPT \"KESP\" 1","base_url":"https://relay.example/v1",
                  "wire_api":"responses","requires_openai_auth":true,
                  "experimental_bearer_token":"sk-abc123"})"));
    EXPECT_EQ(api.doc.at("projects").at("/p").at("trust_level"), "trusted");

    // The flag asks for the saved login back. Official mode keeps the route's model and effort but
    // drops the catalog path, the key and the provider table.
    ASSERT_TRUE(codex::apply_official_mode(v, true).ok());
    EXPECT_EQ(read_file(v.codex_home / "auth.json"), kChatgptLogin);
    std::string off_text = read_file(v.codex_home / "config.toml");
    auto off = codex_test::read_toml_strictly(off_text);
    ASSERT_TRUE(off.ok) << off.error << off_text;
    EXPECT_EQ(off.doc.at("model_provider"), "openai");
    EXPECT_EQ(off.doc.at("model"), "gpt-6.1-sol");
    EXPECT_EQ(off.doc.at("model_reasoning_effort"), "high");
    for (const char* gone : {"model_catalog_json", "experimental_bearer_token", "model_providers"}) {
        EXPECT_FALSE(off.doc.contains(gone)) << gone;
    }
    EXPECT_EQ(off.doc.at("projects").at("/p").at("trust_level"), "trusted");
    EXPECT_NE(off_text.find("# mine\n"), std::string::npos);
}

TEST(OfficialMode, LoginFileIsKeptRestoredOrRemoved) {
    const std::string api_login = R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-x"})";
    struct Case {
        const char* name;
        std::optional<std::string> current;  // auth.json before
        std::string saved;                   // officialAuthBase64
        bool restore;
        std::optional<std::string> want;     // auth.json after; none: removed
    };
    // An api-key login is removed unless a saved login is restored. Saved text that decodes to
    // something other than a ChatGPT login, or does not decode at all, is never written, so
    // auth.json ends missing.
    const std::vector<Case> cases = {
        {"current login kept", kChatgptLogin, "", false, kChatgptLogin},
        {"api key without saved login removed", api_login, "", true, std::nullopt},
        {"saved login not restored without the flag", api_login,
         core::base64_encode(kChatgptLogin), false, std::nullopt},
        {"saved login restored byte for byte", api_login, core::base64_encode(kChatgptLogin), true,
         kChatgptLogin},
        {"saved text that is no login is not written", std::nullopt,
         core::base64_encode(api_login), true, std::nullopt},
        {"saved text that is not base64 is not written", api_login, "%%%", true, std::nullopt},
    };
    // No case writes config.toml, so each one shows official mode creating it. Collecting the
    // texts lets read_toml_strictly_all check them together.
    std::vector<std::string> configs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        codex::VaultState v;
        v.codex_home = dir / ".codex";
        v.official_auth_base64 = c.saved;
        if (c.current) write_file(v.codex_home / "auth.json", *c.current);
        ASSERT_TRUE(codex::apply_official_mode(v, c.restore).ok());
        if (c.want) {
            EXPECT_EQ(read_file(v.codex_home / "auth.json"), *c.want);
        } else {
            EXPECT_FALSE(fs::exists(v.codex_home / "auth.json"));
        }
        configs.push_back(read_file(v.codex_home / "config.toml"));
    }
    const auto stricts = codex_test::read_toml_strictly_all(configs);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto& strict = stricts[i];
        ASSERT_TRUE(strict.ok) << strict.error;
        EXPECT_EQ(strict.doc.at("model_provider"), "openai");
    }
}

// auth_mode compares without regard to letter case, and a non-empty tokens object suffices on its
// own. An empty tokens object, an api-key mode with a tokens array, or text that is not JSON is
// not a ChatGPT login.
TEST(OfficialMode, RecognisesChatgptLogins) {
    EXPECT_TRUE(codex::is_chatgpt_auth(R"({"auth_mode":"CHATGPT"})"));
    EXPECT_TRUE(codex::is_chatgpt_auth(R"({"tokens":{"a":1}})"));
    EXPECT_FALSE(codex::is_chatgpt_auth(R"({"tokens":{}})"));
    EXPECT_FALSE(codex::is_chatgpt_auth(R"({"auth_mode":"apikey","tokens":[1]})"));
    EXPECT_FALSE(codex::is_chatgpt_auth("not json"));
}

// With MORVEL_TEST_APPDATA set, codex_home_dir resolves to codex/home/.codex under that folder.
TEST(CodexHome, TestModeRedirectsBelowTheTestRoot) {
    testsupport::TempDir root;
    testsupport::ScopedEnv env("MORVEL_TEST_APPDATA", root.path().string());
    auto home = codex::codex_home_dir();
    ASSERT_TRUE(home.ok());
    EXPECT_EQ(*home, root.path() / "codex" / "home" / ".codex");
}

}  // namespace
