// The session record: its stored form and load after a restart, the one-time migration from the
// per-module items of earlier versions, a keychain that refuses the save, and the one shared store.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <thread>

#include "account/keychain_items.hpp"
#include "core/json.hpp"
#include "relay_fixture.hpp"

namespace {

using accounttest::Json;
using accounttest::RelayTest;
namespace fs = std::filesystem;

// Gives each test a fresh temporary data folder and points both test-mode variables at it, so the
// session store reads and writes plain files under that folder rather than a keyring.
class SessionTest : public ::testing::Test {
protected:
    // The file where test mode keeps the session record; tests compare its bytes and permission
    // bits directly.
    fs::path session_file() const { return data / "account/session.json"; }
    // Creates any missing parent folders first, so legacy items and window.json can be planted at
    // nested paths relative to the data folder.
    void put(const std::string& rel, const std::string& text) {
        fs::create_directories((data / rel).parent_path());
        testsupport::write_file(data / rel, text);
    }

    // Members are built in declaration order, so data must come before the two ScopedEnv members
    // that read its path.
    testsupport::TempDir data;
    testsupport::ScopedEnv test_root{"MORVEL_TEST_APPDATA", data.path().string()};
    testsupport::ScopedEnv claude_root{"OSTREL_TEST_APPDATA", (data / "claude").string()};
};

TEST_F(SessionTest, SavedRecordIsTheCompactJsonAndLoadsAfterARestart) {
    account::AccountState s;
    s.logged_in = true;
    s.base_url = "https://relay.example";
    s.username = "alice";
    s.user_id = "7";
    s.cookie_header = "session=abc";
    s.access_token = "tok";
    s.access_expires_at = 1900000000;
    s.auth_session_id = "sid";
    s.quota = 750000;
    s.balance_text = "$1.5";
    s.used_text = "$0";
    s.refreshed_at = "2026/12/12 09:00:00";
    s.last_refresh_ms = 12345;
    ASSERT_TRUE(account::save_account_session(s));
    // The record is compact JSON in a fixed key order, quotas are written as floating numbers, and
    // last_refresh_ms is left out, which is why the loaded state is compared only after that field
    // is copied back.
    EXPECT_EQ(testsupport::read_file(session_file()),
              R"({"loggedIn":true,"baseUrl":"https://relay.example","username":"alice","displayName":"","userId":"7",)"
              R"("cookieHeader":"session=abc","accessToken":"tok","accessExpiresAt":1900000000,"authSessionId":"sid",)"
              R"("quota":750000.0,"usedQuota":0.0,"balanceText":"$1.5","usedText":"$0","refreshedAt":"2026/12/12 09:00:00"})");
    struct stat st {};
    ASSERT_EQ(::stat(session_file().c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits, which must allow the owner alone to read
    // and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the record holds the session's secrets";
    // Saving also publishes the balance payload on the update channel, so pages hear of the new
    // state without a separate call.
    EXPECT_EQ(account::account_updates().current().value, account::balance_payload(s));

    auto loaded = account::load_account_session();
    EXPECT_EQ(loaded.last_refresh_ms, 0);  // memory only
    loaded.last_refresh_ms = s.last_refresh_ms;
    EXPECT_EQ(loaded, s);
}

// Each case overwrites the record and loads it again; because a record exists, even a broken or
// empty one, the legacy item planted before the loop must never be picked up.
TEST_F(SessionTest, StoredRecordIsReadLeniently) {
    struct Case {
        const char* stored;
        bool logged_in;
        const char* username;
        const char* balance_text;
    };
    // Signed in, the balance text is recomputed from the quota (500000 gives "$1") and any stored
    // balanceText is ignored; signed out, the stored text is kept; unparsable or empty input gives
    // a signed-out state with "$--"; the array form is read by position and, with no quota, gives
    // "$0".
    const Case cases[] = {
        // Signed in: the texts are recomputed from the stored quotas.
        {R"({"loggedIn":true,"username":"a","quota":500000})", true, "a", "$1"},
        {R"({"loggedIn":true,"quota":500000,"balanceText":"$999","extra":{}})", true, "", "$1"},
        {R"({"loggedIn":false,"quota":500000,"balanceText":"$999"})", false, "", "$999"},
        {R"([true,"https://relay.example","bob"])", true, "bob", "$0"},
        {"{broken", false, "", "$--"},
        {"", false, "", "$--"},
    };
    // A legacy item that would be migrated if the stored record were missing.
    put("codex/keychain/session-v2", R"({"loggedIn":true,"username":"legacy"})");
    for (const auto& c : cases) {
        put("account/session.json", c.stored);
        auto s = account::load_account_session();
        EXPECT_EQ(s.logged_in, c.logged_in) << c.stored;
        EXPECT_EQ(s.username, c.username) << c.stored;
        EXPECT_EQ(s.balance_text, c.balance_text) << c.stored;
        // Loading writes nothing back.
        EXPECT_EQ(testsupport::read_file(session_file()), c.stored);
    }
}

TEST_F(SessionTest, UnreadableStoredRecordIsNotReplacedByAMigration) {
    put("codex/keychain/session-v2", R"({"loggedIn":true,"username":"legacy"})");
    // A record that exists but cannot be read, as with a locked keyring: a link to itself, which
    // a write would still replace.
    fs::create_directories(session_file().parent_path());
    // A link to itself makes any read fail with a loop error while the path still exists, so the
    // loader meets an unreadable record rather than a missing one.
    fs::create_symlink(session_file().filename(), session_file());
    auto s = account::load_account_session();
    EXPECT_FALSE(s.logged_in);
    // A migration would have written the record, replacing the link with a regular file.
    EXPECT_TRUE(fs::is_symlink(session_file())) << "the legacy session was written over the stored one";
}

// The cases show the order: a string "software" in window.json naming a module puts that module's
// item first; otherwise codex is tried before zcode and zcode before claude; broken or signed-out
// items are skipped.
TEST_F(SessionTest, MigrationTakesTheFirstSignedInLegacySession) {
    const std::string codex = "codex/keychain/session-v2", zcode = "zcode/keychain/session-v2",
                      claude = "claude/test-session-v2.json";
    auto legacy = [](const char* name, bool logged_in) {
        Json j = {{"loggedIn", logged_in}, {"username", name}, {"quota", 1000000}, {"balanceText", "$--"}};
        return j.dump();
    };
    struct Case {
        const char* window;  // nullptr: no window.json
        std::vector<std::pair<std::string, std::string>> items;
        const char* migrated;  // nullptr: signed out, nothing stored
    };
    const Case cases[] = {
        {R"({"software":"claude"})", {{zcode, legacy("z", true)}}, "z"},
        {R"({"software":"zcode"})", {{codex, legacy("c", true)}, {zcode, legacy("z", true)}}, "z"},
        {nullptr, {{codex, legacy("c", true)}, {zcode, legacy("z", true)}}, "c"},
        {R"({"software":"claude"})", {{codex, legacy("c", true)}, {claude, legacy("l", true)}}, "l"},
        {R"({"software":5})", {{zcode, legacy("z", true)}, {claude, legacy("l", true)}}, "z"},
        {"not json", {{claude, legacy("l", true)}}, "l"},
        {R"({"software":"codex"})", {{codex, "{broken"}, {zcode, legacy("z", true)}}, "z"},
        {R"({"software":"codex"})", {{codex, legacy("c", false)}, {claude, legacy("l", true)}}, "l"},
        {nullptr, {{codex, legacy("c", false)}}, nullptr},
        {nullptr, {}, nullptr},
    };
    for (const auto& c : cases) {
        // Starting each case from an empty folder keeps the record written by the previous case
        // from blocking this migration.
        fs::remove_all(data.path());
        fs::create_directories(data.path());
        if (c.window) put("window.json", c.window);
        for (const auto& [file, text] : c.items) put(file, text);

        auto s = account::load_account_session();
        if (!c.migrated) {
            EXPECT_EQ(s, account::AccountState{});
            EXPECT_FALSE(fs::exists(session_file()));
            continue;
        }
        EXPECT_TRUE(s.logged_in);
        EXPECT_EQ(s.username, c.migrated);
        // The legacy "$--" text is dropped; quota 1000000 gives "$2", in line with 500000 giving
        // "$1".
        EXPECT_EQ(s.balance_text, "$2");  // recomputed from the quota
        ASSERT_TRUE(fs::exists(session_file())) << c.migrated;
        EXPECT_EQ(testsupport::read_file(session_file()), account::account_state_json(s));
        EXPECT_EQ(account::account_updates().current().value, account::balance_payload(s));
        // Legacy items are only read, never removed or rewritten.
        for (const auto& [file, text] : c.items) EXPECT_EQ(testsupport::read_file(data / file), text) << "left in place";

        // Once migrated, the new record is what later starts read.
        put(codex, legacy("other", true));
        // A signed-in legacy item added after migration is ignored, because the record now exists
        // and is read first.
        EXPECT_EQ(account::load_account_session().username, c.migrated);
    }
}

// Four threads ask for the store at once; every one must get the same pointer, so the record is
// loaded once and the store is then reused.
TEST_F(SessionTest, SharedStoreLoadsOnceForEveryCaller) {
    put("account/session.json", R"({"loggedIn":true,"username":"alice","quota":500000})");
    std::vector<std::shared_ptr<account::AccountStore>> seen(4);
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = account::shared_account_store(); });
    for (auto& t : threads) t.join();
    for (const auto& store : seen) EXPECT_EQ(store, seen[0]);
    // Later changes of the item are not read again.
    put("account/session.json", R"({"loggedIn":false})");
    // The file now says signed out, yet the store still holds the state loaded before, since it is
    // not read again.
    auto lock = account::shared_account_store()->lock();
    EXPECT_TRUE(lock->logged_in);
    EXPECT_EQ(lock->username, "alice");
    EXPECT_EQ(lock->balance_text, "$1");
}

// Outside test mode the record goes to the Secret Service; with none reachable the save fails
// with the keychain text while the session stays in memory and the pages still get the news.
TEST_F(RelayTest, RefusedKeychainKeepsTheSessionInMemoryAndTellsThePages) {
    // Clearing both test variables leaves test mode; HOME is moved into the temporary folder and
    // the bus address names a socket that does not exist, so no Secret Service can be reached.
    testsupport::ScopedEnv no_test_mode("MORVEL_TEST_APPDATA", std::nullopt);
    testsupport::ScopedEnv no_claude_root("OSTREL_TEST_APPDATA", std::nullopt);
    testsupport::ScopedEnv home("HOME", data.path().string());
    testsupport::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (data / "no-such-bus").string());

    auto r = account::account_login(state, client, relay.base_url(), "alice", "secret123");
    // The relay accepts the sign-in; only the save fails, so the call reports the keychain text
    // while state stays signed in.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "无法保存共享登录，请解锁 macOS 钥匙串后重试。");
    EXPECT_TRUE(state.logged_in);
    auto message = account::account_updates().current().value;
    EXPECT_EQ(message["loggedIn"], true);
    EXPECT_EQ(message["username"], "alice");

    // Logout still clears the in-memory state and publishes a signed-out payload even though
    // nothing can be stored.
    account::account_logout(state);
    EXPECT_FALSE(state.logged_in);
    EXPECT_EQ(account::account_updates().current().value["loggedIn"], false);
    // Nothing fell back to a plain file.
    EXPECT_FALSE(fs::exists(data / "account/session.json"));
    EXPECT_FALSE(account::session_test_file());
}

}  // namespace
