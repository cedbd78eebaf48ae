// The Codex route vault against a real Secret Service whose collection is locked at start-up: the
// stored vault reads as unreadable (not as missing), the page-start upkeep leaves the item alone,
// and once the keyring is unlocked again the stored routes come back.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "codex/vault.hpp"
#include "core/json.hpp"
#include "platform/keychain.hpp"
#include "private_keyring.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

testsupport::RunResult lock_login_collection() {
    return testsupport::run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                             "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                             "array:objpath:/org/freedesktop/secrets/collection/login"},
                            {}, 10s);
}

// Unlocks the login collection with its password (the one line feed the private keyring was
// started with), as the user would at the desktop's unlock prompt: the keyring daemon's own
// master-password call, the password passed in a plain session opened on the same connection.
::testing::AssertionResult unlock_login_collection() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return ::testing::AssertionFailure() << error->message;
    GVariant* opened = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
        g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE,
        10000, nullptr, &error);
    if (!opened) {
        g_object_unref(bus);
        return ::testing::AssertionFailure() << error->message;
    }
    GVariant* output = nullptr;
    const char* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    auto bytes = [](const char* text, gsize size) {
        return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text, size, 1);
    };
    GVariant* secret = g_variant_new("(o@ay@ays)", session, bytes("", 0), bytes("\n", 1), "text/plain");
    GVariant* unlocked = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    g_variant_unref(output);
    g_variant_unref(opened);
    g_object_unref(bus);
    if (!unlocked) return ::testing::AssertionFailure() << error->message;
    g_variant_unref(unlocked);
    return ::testing::AssertionSuccess();
}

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

    auto locked = lock_login_collection();
    ASSERT_EQ(locked.status, 0) << locked.err;
    codex::VaultState v = codex::load_vault_state();
    EXPECT_TRUE(v.profiles.empty());
    EXPECT_NE(v.store_read.error().find(std::to_string(platform::kKeychainInteractionNotAllowed)), std::string::npos)
        << v.store_read.error();
    EXPECT_TRUE(codex::vault_upkeep_at_page_start(v).ok());
    EXPECT_FALSE(codex::save_vault_state(v).ok());
    EXPECT_FALSE(codex::reload_unread_vault(v).ok());

    // The user unlocks the keyring: the next page start reads the stored vault and works on it.
    ASSERT_TRUE(unlock_login_collection());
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
