/*
 * Tests the Codex vault: the saved record of API routes, the current and last API route, the saved
 * official login and the mode and upkeep flags, kept as compact JSON under a temporary data root
 * that an environment variable points at. The tests save, load and parse records, including
 * partial and damaged ones. They check that a stored record that cannot be read or parsed blocks
 * every save until an explicit reload reads it. Others cover route ids, which routes are retired,
 * the routes message for the page, page-start upkeep, and activation writing Codex's config.toml
 * and auth.json.
 */
#include "codex/vault.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "account/keychain_items.hpp"
#include "codex/codex_files.hpp"
#include "codex/model_catalog.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "toml_check.hpp"

namespace {

namespace fs = std::filesystem;
using codex::Profile;
using codex::VaultState;
using core::Json;
using testsupport::read_file;
using testsupport::write_file;

// A ChatGPT-mode login as Codex keeps it in auth.json; tests put it in Codex's folder so that
// upkeep, snapshot or activation find a login to store, then compare officialAuthBase64 with its
// base64.
constexpr const char* kOfficialLogin = R"({"auth_mode":"chatgpt","tokens":{"id_token":"x"}})";

// The id is built from "account" for the default source "Brisant" and from the source itself
// otherwise, so route("Mine", "CC Switch") and route("Mine") get different ids. source_id falls
// back to the name, and the key "sk-" plus the name is what later tests look for in auth.json and
// config.toml.
Profile route(const std::string& name, const std::string& source = "Brisant",
              const std::string& source_id = "") {
    Profile p;
    p.id = codex::profile_id(source == "Brisant" ? "account" : source, name);
    p.name = name;
    p.source = source;
    p.source_id = source_id.empty() ? name : source_id;
    p.endpoint_url = "https://relay.example/v1";
    p.api_key = "sk-" + name;
    return p;
}

// A test data root with the vault's Codex folder below it.
class VaultTest : public ::testing::Test {
protected:
    // The default state takes its paths from the test root set in env; codex_home is created so
    // that files can be written into it, but nothing is saved.
    VaultState fresh() {
        VaultState v = codex::default_vault_state();
        fs::create_directories(v.codex_home);
        return v;
    }
    // Tests that put a plain file at root/codex/keychain make every save to this path fail.
    fs::path vault_file() const { return root / "codex/keychain/token-vault-v2"; }
    // Reads what is on disk now, so checks see the saved record rather than the state in memory.
    Json stored() const { return Json::parse(read_file(vault_file())); }

    testsupport::TempDir root;
    // Declared after root because its initializer reads root.path(); members are built in
    // declaration order, so swapping the two would read root before it exists.
    testsupport::ScopedEnv env{"MORVEL_TEST_APPDATA", root.path().string()};
};

TEST_F(VaultTest, RecordRoundTripsThroughTheTestModeItem) {
    VaultState v = fresh();
    EXPECT_EQ(v.codex_home, root / "codex/home/.codex");
    EXPECT_EQ(v.cc_switch_db, root / "codex/home/.cc-switch/cc-switch.db");
    v.schema_version = 2;
    v.profiles = {route("GPT-KESP-1"), route("Mine", "CC Switch")};
    v.current_profile_id = v.profiles[1].id;
    v.last_api_profile_id = v.profiles[0].id;
    v.official_auth_base64 = core::base64_encode(kOfficialLogin);
    v.migration_completed = true;
    // Save must succeed before the file checks below can mean anything.
    ASSERT_TRUE(codex::save_vault_state(v).ok());

    struct stat st {};
    ASSERT_EQ(::stat(vault_file().c_str(), &st), 0);
    // The saved vault holds API keys and a login, and only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string text = read_file(vault_file());
    // Parsing and dumping again gives the same bytes, so the file is written without extra
    // whitespace and in the key order checked next.
    EXPECT_EQ(text, Json::parse(text).dump()) << "stored compact";
    const Json doc = Json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [k, _] : doc.items()) keys.push_back(k);
    // Every key is written, officialMode and retiredProfileNeedsReplacement included, though this
    // test leaves them at their defaults.
    EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "profiles", "currentProfileId",
                                              "lastApiProfileId", "officialMode", "officialAuthBase64",
                                              "migrationCompleted", "retiredProfileNeedsReplacement"}));
    // model "gpt-6.1-sol" and reasoningEffort "high" are written although route() never sets them,
    // so they come from Profile's defaults.
    EXPECT_EQ(doc["profiles"][0].dump(),
              Json::parse(R"({"id":")" + v.profiles[0].id +
                          R"(","name":"GPT-KESP-1","source":"Brisant","sourceId":"GPT-KESP-1",)"
                          R"("endpointUrl":"https://relay.example/v1","model":"gpt-6.1-sol",)"
                          R"("reasoningEffort":"high","apiKey":"sk-GPT-KESP-1"})")
                  .dump());

    VaultState back = codex::load_vault_state();
    EXPECT_EQ(back.profiles, v.profiles);
    EXPECT_EQ(back.current_profile_id, v.current_profile_id);
    EXPECT_EQ(back.last_api_profile_id, v.last_api_profile_id);
    EXPECT_EQ(back.official_auth_base64, v.official_auth_base64);
    EXPECT_TRUE(back.migration_completed);
    // codex_home is not among the stored keys, so it comes back from the defaults of the same
    // root.
    EXPECT_EQ(back.codex_home, v.codex_home);
}

// parse_vault_state starts from the defaults given to it and takes only the fields whose JSON type
// fits, so one bad field never discards the rest.
TEST_F(VaultTest, StoredRecordsAreReadFieldByField) {
    const VaultState defaults = fresh();
    struct Case {
        const char* name;
        std::string bytes;
        std::function<void(const VaultState&)> check;
    };
    const std::vector<Case> cases = {
        {"not JSON", "{oops",
         [](const VaultState& v) {
             // Bytes that do not parse leave the defaults, whose schema version is 2.
             EXPECT_EQ(v.schema_version, 2u);
             EXPECT_TRUE(v.profiles.empty());
         }},
        {"newer version, no officialMode", R"({"schemaVersion":7,"migrationCompleted":true,"extra":1})",
         [](const VaultState& v) {
             // A higher version is taken as stored, the unknown key is ignored, and the missing
             // officialMode stays false.
             EXPECT_EQ(v.schema_version, 7u);
             EXPECT_FALSE(v.official_mode);
             EXPECT_TRUE(v.migration_completed);
         }},
        {"one wrong-typed field keeps the routes",
         R"({"officialMode":"yes","currentProfileId":"p1","profiles":[{"id":"p1","name":"A","model":5},)"
         R"("junk",{"name":"B","apiKey":"sk-b"}]})",
         [](const VaultState& v) {
             // "yes" is a string, not a bool, so official_mode keeps its default while
             // currentProfileId is still read.
             EXPECT_FALSE(v.official_mode);
             EXPECT_EQ(v.current_profile_id, "p1");
             // The "junk" string entry is dropped. Entry A keeps the default model because 5 is
             // not a string, and entry B lacks an id, so its id is empty.
             ASSERT_EQ(v.profiles.size(), 2u);
             EXPECT_EQ(v.profiles[0].name, "A");
             EXPECT_EQ(v.profiles[0].model, "gpt-6.1-sol");
             EXPECT_EQ(v.profiles[0].reasoning_effort, "high");
             EXPECT_EQ(v.profiles[1].api_key, "sk-b");
             EXPECT_EQ(v.profiles[1].id, "");
         }},
        {"profiles not an array", R"({"profiles":{"a":1},"lastApiProfileId":"x"})",
         [](const VaultState& v) {
             // An object where the array belongs gives no profiles, yet lastApiProfileId is still
             // read.
             EXPECT_TRUE(v.profiles.empty());
             EXPECT_EQ(v.last_api_profile_id, "x");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VaultState v = codex::parse_vault_state(c.bytes, defaults);
        // In every case the paths come from the defaults passed in, never from the stored bytes.
        EXPECT_EQ(v.codex_home, defaults.codex_home);
        c.check(v);
    }
}

TEST_F(VaultTest, FailedStoreReportsTheFileError) {
    VaultState v = fresh();
    // With a file where the keychain folder should be, the folder cannot be made, so the save
    // reports a non-empty error instead of succeeding.
    write_file(root / "codex/keychain", "a file where the folder belongs");
    auto st = codex::save_vault_state(v);
    ASSERT_FALSE(st.ok());
    EXPECT_FALSE(st.error().empty());
}

// A stored vault that exists but cannot be read, as with a locked keyring: the item is a symbolic
// link to itself (root reads through permission bits, so those would not stop the read), while a
// write would still replace it. Unlocking puts the stored bytes back.
class LockedVaultTest : public VaultTest {
protected:
    // The link's target is its own file name, which resolves in the same folder to the link
    // itself, so opening it fails on the loop. The saved bytes are kept for unlock().
    void store_and_lock(const VaultState& v) {
        ASSERT_TRUE(codex::save_vault_state(v).ok());
        stored_bytes = read_file(vault_file());
        fs::remove(vault_file());
        fs::create_symlink(vault_file().filename(), vault_file());
    }
    // fs::remove deletes the link, not a target, and the old bytes are written back as a regular
    // file.
    void unlock() {
        fs::remove(vault_file());
        write_file(vault_file(), stored_bytes);
    }
    // Stays true only while no save has replaced the link with a file.
    bool still_locked() const { return fs::is_symlink(vault_file()); }

    std::string stored_bytes;
};

// The third route is one of the built-in source that upkeep retires, so three routes become two.
// The login's id_token differs from kOfficialLogin, so the login in auth.json counts as new.
VaultState with_routes_and_login(VaultState v) {
    v.profiles = {route("GPT-KESP-1"), route("Mine", "CC Switch"), route("福利 GPT")};
    v.current_profile_id = v.profiles[1].id;
    v.last_api_profile_id = v.profiles[1].id;
    v.official_auth_base64 = core::base64_encode(R"({"auth_mode":"chatgpt","tokens":{"id_token":"old"}})");
    v.migration_completed = true;
    return v;
}

TEST_F(LockedVaultTest, AutomaticStepsNeverSaveOverAnUnreadableVault) {
    store_and_lock(with_routes_and_login(fresh()));
    // A newer login in Codex's folder and a retired route: both automatic steps would save.
    write_file(fresh().codex_home / "auth.json", kOfficialLogin);

    // The failed read leaves an empty record and keeps the error in store_read.
    VaultState v = codex::load_vault_state();
    EXPECT_TRUE(v.profiles.empty());
    EXPECT_FALSE(v.store_read.ok());
    EXPECT_EQ(v.codex_home, fresh().codex_home);

    // Upkeep reports success but saves nothing and sets no flag while the stored record is unread.
    EXPECT_TRUE(codex::vault_upkeep_at_page_start(v).ok());
    EXPECT_TRUE(still_locked());
    EXPECT_FALSE(v.migration_completed) << "no upkeep on the stand-in record";
    // A save is refused with the very error from the read.
    auto refused = codex::save_vault_state(v);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), v.store_read.error());

    // The snapshot still sends its one routes message but leaves the link in place.
    codex::SharedVault shared;
    shared.state = v;
    std::vector<Json> sent;
    codex::vault_snapshot(shared, [&](const Json& m) { sent.push_back(m); });
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(still_locked());

    // An explicit action reads again: still locked it fails with the read's text.
    auto again = codex::reload_unread_vault(v);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().rfind("无法读取 token-vault-v2：", 0), 0u) << again.error();

    // Unlocked by the next page start: the upkeep works on the stored routes and login.
    unlock();
    ASSERT_TRUE(codex::vault_upkeep_at_page_start(v).ok());
    EXPECT_TRUE(v.store_read.ok());
    ASSERT_EQ(v.profiles.size(), 2u);
    EXPECT_EQ(v.current_profile_id, route("Mine", "CC Switch").id);
    EXPECT_EQ(v.official_auth_base64, core::base64_encode(kOfficialLogin));
    const Json saved = stored();
    EXPECT_EQ(saved["profiles"].size(), 2u);
    EXPECT_EQ(saved["profiles"][1]["name"], "Mine");
    EXPECT_EQ(saved["officialAuthBase64"], core::base64_encode(kOfficialLogin));
}

// After unlocking, the reload replaces the record with the stored one and keeps the paths. Saving
// it again writes the same bytes, so serializing the loaded record changes nothing.
TEST_F(LockedVaultTest, ReloadTakesTheStoredRecordOnceReadable) {
    const VaultState before = with_routes_and_login(fresh());
    store_and_lock(before);
    VaultState v = codex::load_vault_state();
    ASSERT_FALSE(v.store_read.ok());
    unlock();
    ASSERT_TRUE(codex::reload_unread_vault(v).ok());
    EXPECT_TRUE(v.store_read.ok());
    EXPECT_EQ(v.profiles, before.profiles);
    EXPECT_EQ(v.official_auth_base64, before.official_auth_base64);
    EXPECT_EQ(v.codex_home, before.codex_home);
    EXPECT_EQ(v.cc_switch_db, before.cc_switch_db);
    ASSERT_TRUE(codex::save_vault_state(v).ok());
    EXPECT_EQ(read_file(vault_file()), stored_bytes);

    // An item that is gone by then gives the defaults, which may be saved.
    store_and_lock(before);
    v = codex::load_vault_state();
    fs::remove(vault_file());
    ASSERT_TRUE(codex::reload_unread_vault(v).ok());
    EXPECT_TRUE(v.profiles.empty());
    EXPECT_TRUE(codex::save_vault_state(v).ok());
}

// A stored record that can be read but is not a vault record is handled like one that cannot be
// read: the automatic steps never save over it, and explicit actions hear that it is damaged.
TEST_F(VaultTest, AStoredRecordThatDoesNotParseIsNeverSavedOver) {
    // Cut-short JSON, a JSON array, empty bytes, and a string holding a byte that is not UTF-8:
    // each is readable but is not a vault record.
    const std::vector<std::string> damaged = {
        R"({"schemaVersion":2,"profiles":[{"id":"p1","apiKey":"sk-x")",  // cut short
        "[]",
        "",
        std::string("{\"profiles\":[],\"officialAuthBase64\":\"\xff\"}"),  // not UTF-8
    };
    for (const auto& bytes : damaged) {
        SCOPED_TRACE(bytes);
        write_file(vault_file(), bytes);
        write_file(fresh().codex_home / "auth.json", kOfficialLogin);  // the upkeep and snapshot would save

        VaultState v = codex::load_vault_state();
        ASSERT_FALSE(v.store_read.ok());
        // Damaged is a separate error kind from a read that failed, and the message names the
        // record as damaged.
        EXPECT_EQ(v.store_read.kind(), core::ErrorKind::Damaged);
        EXPECT_NE(v.store_read.error().find("已损坏"), std::string::npos) << v.store_read.error();
        EXPECT_TRUE(v.profiles.empty());

        EXPECT_TRUE(codex::vault_upkeep_at_page_start(v).ok());
        EXPECT_FALSE(v.migration_completed) << "no upkeep on the stand-in record";
        codex::SharedVault shared;
        shared.state = v;
        codex::vault_snapshot(shared, [](const Json&) {});
        auto refused = codex::save_vault_state(v);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.kind(), core::ErrorKind::Damaged);
        auto again = codex::reload_unread_vault(v);
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.kind(), core::ErrorKind::Damaged);
        // After upkeep, snapshot, save and reload, the damaged bytes on disk are still the ones
        // written.
        EXPECT_EQ(read_file(vault_file()), bytes);
    }
    // Mended by hand, it is read again.
    write_file(vault_file(), codex::serialize_vault_state(with_routes_and_login(fresh())));
    VaultState v = codex::load_vault_state();
    // A good load followed by junk on disk leaves v damaged again. The reload after the record is
    // mended then reads all three routes, since no upkeep runs.
    write_file(vault_file(), "junk");
    v = codex::load_vault_state();
    write_file(vault_file(), codex::serialize_vault_state(with_routes_and_login(fresh())));
    ASSERT_TRUE(codex::reload_unread_vault(v).ok());
    EXPECT_EQ(v.profiles.size(), 3u);
}

// The ChatGPT login found in auth.json is stored before API mode writes over auth.json: when it
// cannot be stored, the activation is refused and auth.json keeps the login.
TEST_F(VaultTest, ActivationStoresANewLoginBeforeReplacingAuthJson) {
    VaultState v = fresh();
    v.profiles = {route("GPT-KESP-1")};
    v.migration_completed = true;
    write_file(v.codex_home / "auth.json", kOfficialLogin);
    // The vault cannot be saved, so the login found in auth.json cannot be stored first.
    write_file(root / "codex/keychain", "a file where the vault's folder belongs");

    const codex::RouteWithModels r{v.profiles[0], {"gpt-6.1-sol"}};
    // Refused: auth.json keeps the login, no config.toml is written, and no route becomes current.
    EXPECT_FALSE(codex::activate_profile(v, r).ok());
    EXPECT_EQ(read_file(v.codex_home / "auth.json"), kOfficialLogin);
    EXPECT_FALSE(fs::exists(v.codex_home / "config.toml"));
    EXPECT_TRUE(v.current_profile_id.empty());

    // With the blocking file gone, the login is stored first and then auth.json is replaced with
    // the route's key.
    fs::remove(root / "codex/keychain");
    ASSERT_TRUE(codex::activate_profile(v, r).ok());
    EXPECT_EQ(stored()["officialAuthBase64"], core::base64_encode(kOfficialLogin));
    EXPECT_NE(read_file(v.codex_home / "auth.json").find("sk-GPT-KESP-1"), std::string::npos);
}

TEST(ProfileId, IsStableOverSpacingAndCase) {
    // Reference digests from Python's str.strip()/lower() and hashlib, independent of ICU.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"  GPT-KESP-1 ", "GPT-KESP-1"},
        {"\u3000ÄRGER Route\t", "ärger route"},
        {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // final sigma
    };
    const char* script =
        "import sys, hashlib\n"
        "s = (sys.argv[1] + '|' + sys.argv[2].strip()).lower()\n"
        "print('profile-' + hashlib.sha256(s.encode()).hexdigest()[:24], end='')\n";
    for (const auto& [raw, plain] : names) {
        SCOPED_TRACE(raw);
        // The untrimmed, mixed-case name must give the same id as its plain form, a different id
        // under another source, and exactly Python's output.
        const std::string id = codex::profile_id("account", raw);
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.rfind("profile-", 0), 0u);
        EXPECT_EQ(id, codex::profile_id("account", plain));
        EXPECT_NE(id, codex::profile_id("ccswitch", plain));
        auto ref = testsupport::run({testsupport::python3(), "-c", script, "account", raw});
        ASSERT_EQ(ref.status, 0) << ref.err;
        EXPECT_EQ(id, ref.out);
    }
}

TEST(RetiredRoutes, WelfareGptRoutesOfTheBuiltInSourceOnly) {
    struct Case {
        const char* source;
        const char* name;
        const char* source_id;
        bool retired;
    };
    // Only the source "Brisant", in any letter case, is retired; "Brisant2" does not count. A
    // match is found in either the name or source_id ("x" in one is enough), in either word order,
    // while other built-in names and other sources are kept.
    const std::vector<Case> cases = {
        {"Brisant", "福利 GPT 1", "x", true},
        {"bRISANT", "x", "福利-gpt", true},
        {"Brisant", "gpt福利", "gpt福利", true},
        {"Brisant", "福利 Claude", "福利 Claude", false},
        {"Brisant", "GPT-KESP-1", "GPT-KESP-1", false},
        {"CC Switch", "福利 GPT", "福利 GPT", false},
        {"Brisant2", "福利 GPT", "福利 GPT", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + "/" + c.name);
        Profile p = route(c.name, c.source, c.source_id);
        EXPECT_EQ(codex::is_retired_builtin_route(p), c.retired);
    }
}

TEST_F(VaultTest, RoutesMessageSortsBySourceAndNameAndReportsTheCurrentRoute) {
    VaultState v = fresh();
    // Even with no routes every key is sent, with empty values and false flags.
    EXPECT_EQ(codex::routes_message(v).dump(),
              R"({"type":"routes","routes":[],"current":"","profiles":[],"currentId":"",)"
              R"("officialMode":false,"officialAvailable":false,"ccSwitchImportAvailable":false})");

    v.profiles = {route("GPT-ZARN-1"), route("alpha"), route("GPT-KESP-2"), route("Zed", "Another")};
    v.current_profile_id = "profile-stale";
    v.official_auth_base64 = "e30=";
    write_file(v.cc_switch_db, "db");
    Json m = codex::routes_message(v);
    // Sorted by source, then by name byte order: "Another" comes before "Brisant", and within
    // Brisant upper-case "GPT-..." comes before "alpha".
    EXPECT_EQ(m["routes"], Json::parse(R"(["Zed","GPT-KESP-2","GPT-ZARN-1","alpha"])"));
    // An id that matches no profile gives an empty "current" name, while currentId repeats the id
    // as stored.
    EXPECT_EQ(m["current"], "");
    EXPECT_EQ(m["currentId"], "profile-stale");
    // The profile list is sorted the same way and carries only id, name and source, not the
    // endpoint or the key.
    EXPECT_EQ(m["profiles"][1], (Json{{"id", v.profiles[2].id}, {"name", "GPT-KESP-2"}, {"source", "Brisant"}}));
    // officialAvailable follows the non-empty saved login, and ccSwitchImportAvailable follows
    // whether the database file exists.
    EXPECT_EQ(m["officialAvailable"], true);
    EXPECT_EQ(m["ccSwitchImportAvailable"], true);

    v.current_profile_id = v.profiles[0].id;
    EXPECT_EQ(codex::routes_message(v)["current"], "GPT-ZARN-1");
}

// The snapshot finds the login in auth.json, saves it to the vault, and sends exactly one routes
// message that already reports it.
TEST_F(VaultTest, SnapshotRemembersANewLoginAndSavesIt) {
    codex::SharedVault shared;
    shared.state = fresh();
    write_file(shared.state.codex_home / "auth.json", kOfficialLogin);
    std::vector<Json> sent;
    codex::vault_snapshot(shared, [&](const Json& m) { sent.push_back(m); });
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"], "routes");
    EXPECT_EQ(sent[0]["officialAvailable"], true);
    EXPECT_EQ(stored()["officialAuthBase64"], core::base64_encode(kOfficialLogin));
}

TEST_F(VaultTest, PageStartRetiresWelfareRoutes) {
    const Profile welfare = route("福利GPT");
    const Profile kesp1 = route("gpt-kesp-1");
    const Profile other = route("GPT-ZARN-2");
    struct Case {
        const char* name;
        std::vector<Profile> profiles;
        bool official;
        std::string want_current;
        std::string want_last;
        bool want_needs_replacement;
    };
    // When the current route is retired, upkeep prefers gpt-kesp-1 (matched despite its lower
    // case), otherwise takes the first remaining route. If none is left, the ids are emptied and
    // needs-replacement is set. In official mode current stays empty but last API route still
    // moves on.
    const std::vector<Case> cases = {
        {"no other route", {welfare}, false, "", "", true},
        {"KESP-1 preferred", {other, welfare, kesp1}, false, kesp1.id, kesp1.id, false},
        {"first remaining", {welfare, other}, false, other.id, other.id, false},
        {"official mode", {welfare, other}, true, "", other.id, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VaultState v = fresh();
        v.migration_completed = true;
        v.profiles = c.profiles;
        v.current_profile_id = welfare.id;
        v.last_api_profile_id = welfare.id;
        v.official_mode = c.official;
        ASSERT_TRUE(codex::vault_upkeep_at_page_start(v).ok());
        EXPECT_EQ(v.profiles.size(), c.profiles.size() - 1);
        EXPECT_EQ(codex::find_profile(v.profiles, welfare.id), nullptr);
        EXPECT_EQ(v.current_profile_id, c.want_current);
        EXPECT_EQ(v.last_api_profile_id, c.want_last);
        EXPECT_EQ(v.retired_profile_needs_replacement, c.want_needs_replacement);
        // The saved record matches the state in memory after each case.
        EXPECT_EQ(stored()["profiles"].size(), v.profiles.size());
        EXPECT_EQ(stored()["currentProfileId"], c.want_current);
    }
}

TEST_F(VaultTest, FirstPageStartDetectsOfficialModeOnce) {
    struct Case {
        const char* name;
        const char* config;
        bool saved_login;
        bool want_official;
    };
    // A top-level model_provider of "openai" or "openai-chatgpt" means official mode, and any
    // other value means not. Without a top-level provider (the one inside [model_providers.x] does
    // not count), a saved login decides.
    const std::vector<Case> cases = {
        {"openai provider", "model_provider = \"openai\"\n", false, true},
        {"chatgpt provider", "model_provider = 'openai-chatgpt'\n", false, true},
        {"custom provider", "model_provider = \"custom\"\n", true, false},
        {"no provider, saved login", "[model_providers.x]\nmodel_provider = \"x\"\n", true, true},
        {"no provider, no login", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the whole codex tree makes each case a first start again, with migration not
        // yet done.
        fs::remove_all(root / "codex");
        VaultState v = fresh();
        write_file(v.codex_home / "config.toml", c.config);
        if (c.saved_login) v.official_auth_base64 = core::base64_encode(kOfficialLogin);
        ASSERT_TRUE(codex::vault_upkeep_at_page_start(v).ok());
        EXPECT_EQ(v.official_mode, c.want_official);
        EXPECT_TRUE(v.migration_completed);
        EXPECT_EQ(stored()["officialMode"], c.want_official);
        EXPECT_EQ(stored()["migrationCompleted"], true);

        // Later starts leave the mode alone and save nothing when nothing changed.
        write_file(v.codex_home / "config.toml",
                   c.want_official ? "model_provider = \"custom\"\n" : "model_provider = \"openai\"\n");
        fs::remove(vault_file());
        ASSERT_TRUE(codex::vault_upkeep_at_page_start(v).ok());
        EXPECT_EQ(v.official_mode, c.want_official);
        EXPECT_FALSE(fs::exists(vault_file()));
    }
}

TEST_F(VaultTest, ActivationWritesApiModeAndMakesTheRouteCurrent) {
    VaultState v = fresh();
    v.profiles = {route("GPT-KESP-1"), route("GPT-KESP-2")};
    v.current_profile_id = v.profiles[0].id;
    v.official_mode = true;
    v.retired_profile_needs_replacement = true;
    write_file(v.codex_home / "auth.json", kOfficialLogin);
    // A config with a comment, an official provider and another table, to show activation keeps
    // unrelated settings.
    write_file(v.codex_home / "config.toml", "# mine\nmodel_provider = \"openai\"\n[tui]\nx = 1\n");

    const codex::RouteWithModels r{v.profiles[1], {"gpt-6.1-sol", "other"}};
    // Activation makes the route current and the last API route, leaves official mode, clears
    // needs-replacement, and stores the login from auth.json before replacing it.
    ASSERT_TRUE(codex::activate_profile(v, r).ok());
    EXPECT_EQ(v.current_profile_id, r.profile.id);
    EXPECT_EQ(v.last_api_profile_id, r.profile.id);
    EXPECT_FALSE(v.official_mode);
    EXPECT_FALSE(v.retired_profile_needs_replacement);
    EXPECT_EQ(v.official_auth_base64, core::base64_encode(kOfficialLogin));
    EXPECT_EQ(stored()["currentProfileId"], r.profile.id);
    EXPECT_EQ(stored()["officialAuthBase64"], v.official_auth_base64);

    // The written config must parse as strict TOML, with provider "custom" holding the route's key
    // as bearer token and the [tui] table kept.
    auto toml = codex_test::read_toml_strictly(read_file(v.codex_home / "config.toml"));
    ASSERT_TRUE(toml.ok) << toml.error;
    EXPECT_EQ(toml.doc["model_provider"], "custom");
    EXPECT_EQ(toml.doc["model_providers"]["custom"]["experimental_bearer_token"], "sk-GPT-KESP-2");
    EXPECT_EQ(toml.doc["tui"]["x"], 1);
    EXPECT_EQ(Json::parse(read_file(v.codex_home / "auth.json")),
              Json::parse(R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-GPT-KESP-2"})"));

    // A configuration that cannot be written leaves the current route and the stored vault.
    const std::string stored_before = read_file(vault_file());
    // A folder at config.toml's path makes the config write fail; the current route and the stored
    // vault bytes must stay as they were.
    fs::remove(v.codex_home / "config.toml");
    fs::create_directories(v.codex_home / "config.toml" / "blocked");
    const codex::RouteWithModels first{v.profiles[0], {"gpt-6.1-sol"}};
    EXPECT_FALSE(codex::activate_profile(v, first).ok());
    EXPECT_EQ(v.current_profile_id, r.profile.id);
    EXPECT_EQ(read_file(vault_file()), stored_before);
}

}  // namespace
