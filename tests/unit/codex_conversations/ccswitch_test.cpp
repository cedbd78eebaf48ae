/*
 * Tests the action that imports third-party API providers from an external SQLite `providers`
 * table into the vault's profiles. The `CcSwitchImport` fixture seeds that table with hand-built
 * rows, runs the action through `dispatch_codex_action`, and checks three things: the harness's
 * event summary, the profiles in memory, and the vault file on disk. The tests cover which rows
 * are taken or skipped and in what order, a table that fails partway through a scan, a missing
 * database, and a stored vault that cannot be read.
 */
#include <gtest/gtest.h>

#include "../codex_module/harness.hpp"
#include "codex/ccswitch_import.hpp"
#include "codex/dispatcher.hpp"
#include "codex/vault.hpp"
#include "core/json.hpp"
#include "fixture.hpp"

namespace {

using codextest::Harness;
using namespace convtest;

// CC Switch's own providers table.
constexpr const char* kSchema = R"(CREATE TABLE providers (
    id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT NOT NULL, settings_config TEXT NOT NULL,
    website_url TEXT, category TEXT, created_at INTEGER, sort_index INTEGER, notes TEXT, icon TEXT,
    icon_color TEXT, meta TEXT NOT NULL DEFAULT '{}', is_current BOOLEAN NOT NULL DEFAULT 0,
    in_failover_queue BOOLEAN NOT NULL DEFAULT 0, PRIMARY KEY (id, app_type)))";

// One seeded provider row. The defaults give empty metadata and the `codex` app type.
struct Row {
    const char* id;
    const char* name;
    // A string here is written as-is, so settings that are not valid JSON can be stored.
    Json settings;  // a text stands for settings that are not JSON
    // Raw SQL text, not quoted, so "NULL" stores a missing sort index.
    const char* sort;
    const char* meta = "{}";
    const char* app = "codex";
};

// Builds a SQL string literal by doubling each single quote; for example, `it's` becomes
// `'it''s'`.
std::string literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'";
        out += c;
    }
    return out + "'";
}

class CcSwitchImport : public ::testing::Test {
protected:
    // The database path comes from vault state, so the import reads from wherever the harness
    // points it.
    fs::path db() const { return h.state->vault.state.cc_switch_db; }
    // The vault as a file under the harness root, so tests can read, replace or link it directly.
    fs::path vault_file() const { return h.root() / "codex" / "keychain" / codex::kVaultAccount; }
    core::Status run() { return codex::dispatch_codex_action(h.app, *h.state, Json{{"action", "import-ccswitch-profiles"}}); }

    // Creates the table and inserts all rows in one batch of statements. Rows are inserted in list
    // order.
    void seed(const std::vector<Row>& rows) {
        fs::create_directories(db().parent_path());
        std::string statements = kSchema;
        for (const Row& r : rows) {
            const std::string settings = r.settings.is_string() ? r.settings.get<std::string>() : r.settings.dump();
            statements += ";INSERT INTO providers(id,app_type,name,settings_config,sort_index,meta) VALUES(" +
                          literal(r.id) + "," + literal(r.app) + "," + literal(r.name) + "," + literal(settings) +
                          "," + r.sort + "," + literal(r.meta) + ")";
        }
        sql(db(), statements);
    }

    Harness h;
};

// Ten rows: p1, p2, p8 and p7 are imported, while p3 (chat format), p4 (a localhost address), p5
// (a duplicate of p1), p6 (invalid JSON) and p9 (no key) are skipped. The `claude` row is counted
// in neither number.
TEST_F(CcSwitchImport, TakesResponsesProvidersOnceEach) {
    const Json responses_config = {
        {"auth", {{"OPENAI_API_KEY", " sk-one "}}},
        {"config", "model_provider = \"relay\"\nmodel = \"gpt-x\"\nmodel_reasoning_effort = \"medium\"\n"
                   "[model_providers.relay]\nbase_url = \"https://one.example.test/v1\"\n  wire_api = 'responses'\n"}};
    seed({
        {"p1", " Relay One ", responses_config, "1"},
        // The format in another letter case; the key only as the bearer token of the configuration.
        {"p2", "Upper", {{"apiFormat", "OpenAI_Responses"}, {"base_url", "https://two.example.test/"},
                         {"config", "experimental_bearer_token = \"sk-two\""}}, "2"},
        // Format and address from the metadata.
        {"p8", "From meta", {{"auth", {{"OPENAI_API_KEY", "sk-eight"}}}}, "3",
         R"({"apiFormat":"openai_responses","base_url":"https://eight.example.test"})"},
        // Chat format wins over a responses wire line.
        {"p3", "Chat", {{"apiFormat", "openai_chat"}, {"auth", {{"OPENAI_API_KEY", "sk-three"}}},
                        {"config", "base_url = \"https://three.example.test\"\nwire_api = \"responses\""}}, "4"},
        {"p4", "Local", {{"apiFormat", "openai_responses"}, {"base_url", "http://localhost:8080/v1"},
                         {"auth", {{"OPENAI_API_KEY", "sk-four"}}}}, "5"},
        // The same endpoint (another case, a trailing slash) and key as p1.
        {"p5", "Dup", {{"apiFormat", "openai_responses"}, {"base_url", "https://ONE.example.test/v1/"},
                       {"auth", {{"OPENAI_API_KEY", "sk-one"}}}}, "6"},
        {"p6", "Bad", "{not json", "7"},
        {"p9", "No key", {{"apiFormat", "openai_responses"}, {"base_url", "https://nine.example.test"}}, "8"},
        {"p7", "No order", {{"apiFormat", "openai_responses"}, {"base_url", "https://seven.example.test"},
                            {"auth", {{"OPENAI_API_KEY", "sk-seven"}}}}, "NULL"},
        {"c1", "Claude side", {{"apiFormat", "openai_responses"}}, "0", "{}", "claude"},
    });

    ASSERT_TRUE(run());
    const std::string first = "第三方 API 导入完成：导入 4 条，跳过 5 条。";
    auto summary = h.summary();
    // The summary runs: operation started, routes refreshed, toast and log with the same text,
    // then operation finished.
    EXPECT_EQ(summary, (std::vector<std::string>{"launcher-operation:true:import-ccswitch-profiles", "routes",
                                                 "toast:" + first, "log/ok:" + first,
                                                 "launcher-operation:false:import-ccswitch-profiles"}));

    const auto& profiles = h.state->vault.state.profiles;
    ASSERT_EQ(profiles.size(), 4u);
    // SQLite orders a missing sort index first.
    EXPECT_EQ(profiles[0].source_id, "p7");
    const codex::Profile& one = profiles[1];
    EXPECT_EQ(one.id, codex::profile_id("cc-switch", "p1"));
    // The name and key come out without their surrounding spaces.
    EXPECT_EQ(one.name, "Relay One");
    EXPECT_EQ(one.source, "CC Switch");
    // The endpoint, model and effort all come from p1's configuration text.
    EXPECT_EQ(one.endpoint_url, "https://one.example.test/v1");
    EXPECT_EQ(one.model, "gpt-x");
    EXPECT_EQ(one.reasoning_effort, "medium");
    EXPECT_EQ(one.api_key, "sk-one");
    EXPECT_EQ(profiles[2].api_key, "sk-two");
    // p2's configuration gives no model or effort, so the profile holds these fixed values
    // instead.
    EXPECT_EQ(profiles[2].model, "gpt-6.1-sol");
    EXPECT_EQ(profiles[2].reasoning_effort, "high");
    // Only the prefix is checked, so the address taken from the metadata may gain a suffix.
    EXPECT_EQ(profiles[3].endpoint_url.rfind("https://eight.example.test", 0), 0u) << profiles[3].endpoint_url;
    // Saved, and CC Switch's database never written.
    EXPECT_EQ(Json::parse(read_file(vault_file()))["profiles"].size(), 4u);
    // Still ten rows: the import only reads the external database.
    EXPECT_EQ(rows(db(), "SELECT count(*) FROM providers"), (std::vector<std::string>{"10"}));

    h.clear();
    ASSERT_TRUE(run());
    // On a second run, the four imported rows now count as duplicates too, giving 0 imported and 9
    // skipped, with no new profiles.
    EXPECT_EQ(h.summary()[2], "toast:第三方 API 导入完成：导入 0 条，跳过 9 条。");
    EXPECT_EQ(h.state->vault.state.profiles.size(), 4u);
}

TEST_F(CcSwitchImport, ARowThatFailsWhileSteppingIsSkippedAndTheRowsBeforeItAreSaved) {
    // Sixty providers stored in one order and sorted the other way, after one whose settings
    // nest too deep to be read.
    const std::string deep = R"({"apiFormat":"openai_responses","base_url":"https://deep.example.test","auth":{"OPENAI_API_KEY":"sk-deep"},"x":)" +
                             std::string(core::kJsonMaxDepth, '[') + std::string(core::kJsonMaxDepth, ']') + "}";
    std::vector<Row> providers{{"deep", "Deep", deep, "0"}};
    std::vector<std::string> ids, names, sorts, urls;
    for (int i = 0; i < 60; ++i) {
        ids.push_back("p" + std::to_string(i));
        names.push_back("Provider " + std::to_string(i));
        // Sort indexes fall as i rises: p0 gets 100 and p59 gets 41.
        sorts.push_back(std::to_string(100 - i));
        // Long addresses spread the rows over several pages, so damage to one page leaves rows on
        // other pages readable.
        urls.push_back("https://n" + std::to_string(i) + ".example.test/" + std::string(200, 'x'));
    }
    for (int i = 0; i < 60; ++i)
        providers.push_back({ids[i].c_str(), names[i].c_str(),
                             {{"apiFormat", "openai_responses"}, {"base_url", urls[i]},
                              {"auth", {{"OPENAI_API_KEY", "sk-" + ids[i]}}}},
                             sorts[i].c_str()});
    seed(providers);

    // Damage the table page that holds provider 30: SQLite fails when its scan reaches it.
    std::string bytes = read_file(db());
    const std::size_t at = bytes.find(urls[30]);
    ASSERT_NE(at, std::string::npos);
    const std::size_t page = 4096;
    ASSERT_EQ(rows(db(), "PRAGMA page_size"), (std::vector<std::string>{std::to_string(page)}));
    // The first byte of a table page holds its page type, and 0x7f is not a valid one.
    bytes[at / page * page] = 0x7f;  // not a page type
    write_file(db(), bytes);

    // What SQLite hands out in storage order before it fails.
    std::vector<std::string> readable;
    {
        auto conn = core::sqlite::Database::open(db(), core::sqlite::Database::Mode::ReadOnly);
        ASSERT_TRUE(conn);
        auto stmt = conn->prepare(codex::kCcSwitchQuery);
        ASSERT_TRUE(stmt);
        for (;;) {
            auto row = stmt->step();
            // `step` gives an error, an empty result at the end, or a row. The loop must end on an
            // error, which proves the damage was reached.
            if (!row || !*row) {
                ASSERT_FALSE(row) << "the damage was not met";
                break;
            }
            readable.push_back(*stmt->column_text(0));
        }
    }
    ASSERT_FALSE(readable.empty());
    ASSERT_LT(readable.size(), 60u);

    ASSERT_TRUE(run());
    // Every readable row except "deep" is expected to be imported.
    const auto imported = std::count_if(readable.begin(), readable.end(), [](const std::string& id) { return id != "deep"; });
    const std::string text = "第三方 API 导入完成：导入 " + std::to_string(imported) + " 条，跳过 " +
                             std::to_string(readable.size() - imported + 1) + " 条。";
    EXPECT_EQ(h.summary()[2], "toast:" + text);
    // Saved, in the order of sort_index.
    const auto& profiles = h.state->vault.state.profiles;
    ASSERT_EQ(profiles.size(), static_cast<std::size_t>(imported));
    // Ids fall from one profile to the next, so sort_index (100 - i) rises: profiles are saved in
    // sort order.
    for (std::size_t i = 1; i < profiles.size(); ++i)
        EXPECT_GT(std::stoi(profiles[i - 1].source_id.substr(1)), std::stoi(profiles[i].source_id.substr(1)));
    EXPECT_EQ(Json::parse(read_file(vault_file()))["profiles"].size(), profiles.size());
}

TEST_F(CcSwitchImport, NoDatabaseImportsNothingAndSavesNothing) {
    // With no database, the action still succeeds and reports 0 and 0.
    ASSERT_TRUE(run());
    const std::string text = "第三方 API 导入完成：导入 0 条，跳过 0 条。";
    EXPECT_EQ(h.summary(), (std::vector<std::string>{"launcher-operation:true:import-ccswitch-profiles", "routes",
                                                     "toast:" + text, "log/ok:" + text,
                                                     "launcher-operation:false:import-ccswitch-profiles"}));
    // Nothing was imported, so no vault file is created.
    EXPECT_FALSE(fs::exists(vault_file()));
}

TEST_F(CcSwitchImport, AnUnreadableStoredVaultIsNeverSavedOver) {
    seed({{"p1", "One", {{"apiFormat", "openai_responses"}, {"base_url", "https://one.example.test"},
                         {"auth", {{"OPENAI_API_KEY", "sk-one"}}}}, "1"}});
    // As with a locked keyring: the stored item exists but cannot be read (a link to itself).
    fs::create_directories(vault_file().parent_path());
    // A link to itself exists but cannot be read, so loading marks the store as unread.
    fs::create_symlink(vault_file().filename(), vault_file());
    h.state->vault.state = codex::load_vault_state();
    ASSERT_FALSE(h.state->vault.state.store_read);

    // The action fails rather than write over a vault it could not read; the link stays in place
    // and no profiles are added.
    ASSERT_FALSE(run());
    EXPECT_TRUE(fs::is_symlink(vault_file()));
    EXPECT_TRUE(h.state->vault.state.profiles.empty());

    // Readable again: the stored routes are read first and the new one joins them.
    fs::remove(vault_file());
    codex::VaultState stored = codex::default_vault_state();
    stored.profiles.push_back(codex::Profile{"profile-kept", "Kept", "Brisant", "Kept", "https://kept.example.test"});
    // Once the vault is readable again, its stored profile is loaded before importing and kept
    // ahead of the new one.
    write_file(vault_file(), codex::serialize_vault_state(stored));
    ASSERT_TRUE(run());
    const Json saved = Json::parse(read_file(vault_file()));
    ASSERT_EQ(saved["profiles"].size(), 2u);
    EXPECT_EQ(saved["profiles"][0]["name"], "Kept");
    EXPECT_EQ(saved["profiles"][1]["name"], "One");
}

}  // namespace
