// The Codex route vault against a real Secret Service whose collection is locked at start-up: the
// stored vault reads as unreadable (not as missing), the page-start upkeep leaves the item alone,
// and once the keyring is unlocked again the stored routes come back.
#include <gtest/gtest.h>

#include "codex/vault.hpp"
#include "core/json.hpp"
#include "platform/keychain.hpp"
#include "keyring_lock.hpp"
#include "private_keyring.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(VaultSecretService, LockedKeyringAtStartUpLosesNoRoutes) {
    if (!testsupport::inside_private_bus()) {
        testsupport::TempDir root;
        EXPECT_TRUE(testsupport::rerun_in_private_bus(root.path(), {{"MORVEL_TEST_APPDATA", std::nullopt}}));
        return;
    }
    testsupport::PrivateKeyring keyring;
    ASSERT_TRUE(keyring.wait_ready()) << keyring.log_text();

    codex::VaultState stored = codex::default_vault_state();
    codex::Profile mine;
    mine.id = codex::profile_id("ccswitch", "Mine");
    mine.name = mine.source_id = "Mine";
    mine.source = "CC Switch";
    mine.api_key = "sk-mine";
    codex::Profile welfare = mine;
    welfare.id = codex::profile_id("account", "福利 GPT");
    welfare.name = welfare.source_id = "福利 GPT";
    welfare.source = "Brisant";
    stored.profiles = {mine, welfare};  // the retired route makes the upkeep want to save
    stored.current_profile_id = mine.id;
    stored.official_auth_base64 = "e30=";
    stored.migration_completed = true;
    ASSERT_TRUE(codex::save_vault_state(stored).ok());
    const std::string stored_bytes = codex::serialize_vault_state(stored);

    auto locked = keyringlock::lock_login_collection();
    ASSERT_EQ(locked.status, 0) << locked.err;
    codex::VaultState v = codex::load_vault_state();
    EXPECT_TRUE(v.profiles.empty());
    EXPECT_NE(v.store_read.error().find(std::to_string(platform::kKeychainInteractionNotAllowed)), std::string::npos)
        << v.store_read.error();
    EXPECT_TRUE(codex::vault_upkeep_at_page_start(v).ok());
    EXPECT_FALSE(codex::save_vault_state(v).ok());
    EXPECT_FALSE(codex::reload_unread_vault(v).ok());

    // The user unlocks the keyring: the next page start reads the stored vault and works on it.
    ASSERT_TRUE(keyringlock::unlock_login_collection());
    EXPECT_EQ(platform::keychain_read("top.quenvar.brisant", "token-vault-v2"), stored_bytes)
        << "the locked start-up wrote over the stored vault";
    ASSERT_TRUE(codex::vault_upkeep_at_page_start(v).ok()) << v.store_read.error();
    ASSERT_EQ(v.profiles.size(), 1u);
    EXPECT_EQ(v.profiles[0].name, "Mine");
    EXPECT_EQ(v.official_auth_base64, "e30=");
    auto now = platform::keychain_read_status("top.quenvar.brisant", "token-vault-v2");
    ASSERT_EQ(now.status, platform::kKeychainOk);
    EXPECT_EQ(now.data, codex::serialize_vault_state(v));
}

// A stored item that reads but does not parse: the page-start upkeep and the snapshot leave it as
// it is, and every save is refused as damaged until the reset import rebuilds it.
TEST(VaultSecretService, ARecordThatDoesNotParseIsNotSavedOver) {
    if (!testsupport::inside_private_bus()) {
        testsupport::TempDir root;
        EXPECT_TRUE(testsupport::rerun_in_private_bus(root.path(), {{"MORVEL_TEST_APPDATA", std::nullopt}}));
        return;
    }
    testsupport::PrivateKeyring keyring;
    ASSERT_TRUE(keyring.wait_ready()) << keyring.log_text();
    const std::string damaged = R"({"schemaVersion":2,"profiles":[{"id":"p","apiKey":"sk-)";
    ASSERT_EQ(platform::keychain_write("top.quenvar.brisant", "token-vault-v2", damaged), platform::kKeychainOk);
    codex::VaultState v = codex::load_vault_state();
    ASSERT_FALSE(v.store_read.ok());
    EXPECT_EQ(v.store_read.kind(), core::ErrorKind::Damaged);
    // A ChatGPT login in Codex's folder: both automatic steps would save.
    testsupport::write_file(v.codex_home / "auth.json", R"({"auth_mode":"chatgpt","tokens":{"id_token":"t"}})");
    EXPECT_TRUE(codex::vault_upkeep_at_page_start(v).ok());
    codex::SharedVault shared;
    shared.state = v;
    codex::vault_snapshot(shared, [](const core::Json&) {});
    EXPECT_FALSE(codex::save_vault_state(v).ok());
    EXPECT_EQ(platform::keychain_read("top.quenvar.brisant", "token-vault-v2"), damaged);
}

}  // namespace
