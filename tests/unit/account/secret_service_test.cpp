// Outside test mode the session record lives in the Secret Service. The test runs itself again
// inside a private D-Bus session with its own gnome-keyring and a throw-away home folder, so the
// machine's keyring is never touched: a sign-in against the fake relay stores the record, and a
// fresh load (what the next start does) gets the same session back.
#include <gmock/gmock.h>

#include "account/keychain_items.hpp"
#include "core/json.hpp"
#include "private_keyring.hpp"
#include "relay_fixture.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(SessionInSecretService, SurvivesARestart) {
    if (!testsupport::inside_private_bus()) {
        testsupport::TempDir root;
        EXPECT_TRUE(testsupport::rerun_in_private_bus(
            root.path(), {{"MORVEL_TEST_APPDATA", std::nullopt}, {"OSTREL_TEST_APPDATA", std::nullopt}}));
        // Nothing fell back to a plain file in the home folder.
        EXPECT_FALSE(fs::exists(root / "home/Library/Application Support/top.quenvar.morvelpro/account"));
        return;
    }

    ASSERT_FALSE(account::session_test_file());
    testsupport::PrivateKeyring keyring;
    ASSERT_TRUE(keyring.wait_ready()) << keyring.log_text();

    testsupport::FakeRelay relay;
    relay.seed(core::Json::parse(R"({"users":[{"username":"alice","password":"secret123","quota":500000}]})"));
    core::HttpClient client;
    account::AccountState state;
    ASSERT_TRUE(account::account_login(state, client, relay.base_url(), "alice", "secret123"));
    ASSERT_TRUE(account::refresh_balance(state, client));

    auto item = testsupport::run({"secret-tool", "lookup", "service", "top.quenvar.morvelpro", "account", "session-v3"},
                                 {}, 10s);
    EXPECT_EQ(item.out, account::account_state_json(state));

    auto loaded = account::load_account_session();
    loaded.last_refresh_ms = state.last_refresh_ms;
    EXPECT_EQ(loaded, state);
    EXPECT_TRUE(loaded.logged_in);
    EXPECT_EQ(loaded.balance_text, "$1");
}

}  // namespace
