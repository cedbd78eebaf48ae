// The Codex page over a stored route vault that could not be read at start-up (a locked keyring)
// or does not parse: the page start must not write its empty stand-in over the stored routes and
// login. The import the user starts once the item reads again merges into the stored routes; a
// damaged record is rebuilt only by the reset import.
#include <gtest/gtest.h>

#include "../codex_module/harness.hpp"
#include "account/operations.hpp"
#include "codex/dispatcher.hpp"
#include "codex/vault.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "fake_relay.hpp"

namespace {

namespace fs = std::filesystem;
using core::Json;

TEST(CodexPageOverLockedVault, PageStartKeepsTheStoredVaultAndTheImportMergesIntoItOnceReadable) {
    testsupport::FakeRelay relay(testsupport::FakeRelay::Options{"127.0.0.2", std::nullopt, std::nullopt});
    relay.seed(Json::parse(R"({"users":[{"username":"alice","password":"secret123"}]})"));
    codextest::Harness h;
    auto run = [&](const Json& payload) { return codex::dispatch_codex_action(h.app, *h.state, payload); };

    // Stored: one route of the user's own, current, and a saved ChatGPT login.
    codex::VaultState stored = codex::default_vault_state();
    codex::Profile mine;
    mine.id = codex::profile_id("ccswitch", "Mine");
    mine.name = mine.source_id = "Mine";
    mine.source = "CC Switch";
    mine.endpoint_url = "https://mine.example/v1";
    mine.api_key = "sk-mine";
    stored.profiles = {mine};
    stored.current_profile_id = stored.last_api_profile_id = mine.id;
    stored.official_auth_base64 = core::base64_encode(R"({"auth_mode":"chatgpt","tokens":{"id_token":"old"}})");
    stored.migration_completed = true;
    ASSERT_TRUE(codex::save_vault_state(stored).ok());

    // Locked: the item is a link to itself, so reading fails while a write would replace it.
    const fs::path item = h.root() / "codex/keychain/token-vault-v2";
    const std::string stored_bytes = testsupport::read_file(item);
    fs::remove(item);
    fs::create_symlink(item.filename(), item);
    h.state->vault.state = codex::load_vault_state();  // the start-up read
    // A newer login in Codex's folder makes the page start want to save.
    const std::string newer_login = R"({"auth_mode":"chatgpt","tokens":{"id_token":"new"}})";
    testsupport::write_file(h.state->vault.state.codex_home / "auth.json", newer_login);

    ASSERT_TRUE(run(Json{{"action", "ui-ready"}}));
    EXPECT_TRUE(fs::is_symlink(item)) << "the page start wrote over the unreadable vault";
    bool logged = false;
    for (const auto& line : h.summary())
        logged = logged || line.rfind("log/error:无法读取钥匙串中保存的 API 令牌，已暂停自动保存以免覆盖：", 0) == 0;
    EXPECT_TRUE(logged) << ::testing::PrintToString(h.summary());

    {
        auto acct = h.state->account->lock();
        ASSERT_TRUE(account::account_login(*acct, h.state->client, relay.base_url(), "alice", "secret123"));
    }
    relay.clear_requests();

    // Still locked: the import is refused before it asks the server for anything.
    EXPECT_FALSE(run(Json{{"action", "import-api"}}));
    EXPECT_TRUE(fs::is_symlink(item));
    EXPECT_TRUE(relay.requests().empty());

    // Unlocked: the import reads the stored vault and adds the eight routes to it.
    fs::remove(item);
    testsupport::write_file(item, stored_bytes);
    ASSERT_TRUE(run(Json{{"action", "import-api"}})) << ::testing::PrintToString(h.summary());
    const Json saved = Json::parse(testsupport::read_file(item));
    ASSERT_EQ(saved["profiles"].size(), 9u);
    EXPECT_EQ(saved["profiles"][0]["name"], "Mine");
    EXPECT_EQ(saved["currentProfileId"], mine.id);
    // The routes message after the import remembers the newer login.
    EXPECT_EQ(saved["officialAuthBase64"], core::base64_encode(newer_login));
    EXPECT_EQ(saved["migrationCompleted"], true);
}

// A stored record that reads but does not parse: no automatic step saves over it, the explicit
// route actions say it is damaged, and only the reset import rebuilds it.
TEST(CodexPageOverDamagedVault, NothingSavesOverItButTheResetImport) {
    testsupport::FakeRelay relay(testsupport::FakeRelay::Options{"127.0.0.2", std::nullopt, std::nullopt});
    relay.seed(Json::parse(R"({"users":[{"username":"alice","password":"secret123"}]})"));
    codextest::Harness h;
    auto run = [&](const Json& payload) { return codex::dispatch_codex_action(h.app, *h.state, payload); };

    const fs::path item = h.root() / "codex/keychain/token-vault-v2";
    const std::string damaged = R"({"schemaVersion":2,"profiles":[{"id":"profile-mine","apiKey":"sk-mi)";
    testsupport::write_file(item, damaged);
    h.state->vault.state = codex::load_vault_state();  // the start-up read
    ASSERT_FALSE(h.state->vault.state.store_read.ok());
    EXPECT_EQ(h.state->vault.state.store_read.kind(), core::ErrorKind::Damaged);
    testsupport::write_file(h.state->vault.state.codex_home / "auth.json",
                            R"({"auth_mode":"chatgpt","tokens":{"id_token":"new"}})");

    ASSERT_TRUE(run(Json{{"action", "ui-ready"}}));
    EXPECT_EQ(testsupport::read_file(item), damaged) << "the page start wrote over the damaged vault";
    bool logged = false;
    for (const auto& line : h.summary()) logged = logged || line.find("log/error:钥匙串中保存的 API 令牌记录已损坏") == 0;
    EXPECT_TRUE(logged) << ::testing::PrintToString(h.summary());

    {
        auto acct = h.state->account->lock();
        ASSERT_TRUE(account::account_login(*acct, h.state->client, relay.base_url(), "alice", "secret123"));
    }
    relay.clear_requests();
    for (const Json& action : {Json{{"action", "select-route"}, {"profileId", "profile-mine"}},
                               Json{{"action", "set-official-mode"}, {"enabled", true}},
                               Json{{"action", "import-api"}}}) {
        SCOPED_TRACE(action.dump());
        auto refused = run(action);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("已损坏"), std::string::npos) << refused.error();
        EXPECT_NE(refused.error().find("清空全部令牌并重新导入"), std::string::npos) << refused.error();
    }
    EXPECT_EQ(testsupport::read_file(item), damaged);
    EXPECT_TRUE(relay.requests().empty());

    ASSERT_TRUE(run(Json{{"action", "reset-api-profiles"}})) << ::testing::PrintToString(h.summary());
    const Json saved = Json::parse(testsupport::read_file(item));
    EXPECT_EQ(saved["profiles"].size(), 8u);
    EXPECT_TRUE(h.state->vault.state.store_read.ok());
}

}  // namespace
