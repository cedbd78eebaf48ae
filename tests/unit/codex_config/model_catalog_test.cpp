/*
 * Tests the model side of API mode. choose_route_model picks the route's model, and
 * build_model_catalog turns the route's model list plus a cache document into one catalog entry
 * per model. choose_reasoning_effort then reads one such entry to pick an effort. The ApiMode
 * tests run apply_api_mode over a temporary Codex folder and check config.toml, the catalog file
 * and auth.json afterwards, including that a failed write leaves all three as they were. Most
 * tests are tables of cases checked in a loop.
 */
#include "codex/model_catalog.hpp"

#include <gtest/gtest.h>

#include "codex/codex_files.hpp"
#include "core/json.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using core::Json;
using testsupport::read_file;
using testsupport::write_file;

// The cases fix the order of choice: gpt-6.1-sol whenever the list holds it, even over a listed
// current model; otherwise the current model if it is listed; otherwise the first entry, which
// also covers an empty current name.
TEST(ModelCatalog, ChoosesTheModel) {
    struct Case {
        std::vector<std::string> models;
        std::string current;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{"a", "gpt-6.1-sol", "b"}, "b", "gpt-6.1-sol"},
        {{"a", "b"}, "b", "b"},
        {{"a", "b"}, "c", "a"},
        {{"a", "b"}, "", "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(codex::choose_route_model(c.models, c.current), c.want);
}

TEST(ModelCatalog, ChoosesTheReasoningEffort) {
    // "cached" offers low and medium only and names medium as its default.
    const Json cache = Json::parse(R"({"models":[{"slug":"cached","default_reasoning_level":"medium",
        "supported_reasoning_levels":[{"effort":"low"},{"effort":"medium"}]}]})");
    struct Case {
        const char* name;
        std::string chosen, current_model, current_effort;
        std::optional<std::string> want;
    };
    // The expectations show the rules: an effort set for a different current model is dropped and
    // high is used; the same model keeps its effort only if its entry offers it (gpt-6.1-sol
    // offers ultra, gpt-5.5 does not); an entry without high falls back to its default level; a
    // model with no preset and no cache entry gets no effort at all.
    const std::vector<Case> cases = {
        {"another model's effort is not carried over", "gpt-6.1-sol", "other", "xhigh", "high"},
        {"same model keeps an offered effort", "gpt-6.1-sol", "gpt-6.1-sol", "ultra", "ultra"},
        {"same model, effort not offered", "gpt-5.5", "gpt-5.5", "ultra", "high"},
        {"no high: the default level", "cached", "x", "", "medium"},
        {"unknown model: no effort", "unknown", "unknown", "high", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Passing the chosen model as the only model and as the chosen one makes
        // catalog["models"][0] its entry.
        Json catalog = codex::build_model_catalog({c.chosen}, c.chosen, cache);
        EXPECT_EQ(codex::choose_reasoning_effort(catalog["models"][0], c.chosen, c.current_model,
                                                 c.current_effort),
                  c.want);
    }
}

// gpt-5.5 is in the cache and has a preset, odd is in the cache only, and plain is in neither, so
// the three entries show each layer on its own.
TEST(ModelCatalog, EntriesTakeDefaultsThenCacheThenPresets) {
    const Json cache = Json::parse(R"({"models":[
        {"slug":"gpt-5.5","display_name":"GPT 5.5","description":null,"context_window":272000,
         "supported_reasoning_levels":[{"effort":"cache-only"}],"multi_agent_version":"v9"},
        {"slug":"odd","description":"from cache","truncation_policy":{"mode":"tokens","limit":5},
         "default_reasoning_level":"low","supported_reasoning_levels":[{"effort":"low"}],
         "unknown_key":1}]})");
    // odd is chosen, so it gets priority 0 although it is second in the list.
    Json catalog = codex::build_model_catalog({"gpt-5.5", "odd", "plain"}, "odd", cache);
    const auto& m = catalog["models"];
    // ASSERT ends the test here because every index read below assumes three entries.
    ASSERT_EQ(m.size(), 3u);

    // These are the default fields every entry shares, spliced into both exact dumps below. Those
    // dumps also fix key order: default keys first, with cache values replacing them in place,
    // then the cache-only keys. The cache's unknown_key never appears, so only keys the catalog
    // knows are copied.
    const std::string base = R"("base_instructions":"You are a coding assistant. Help the user complete their software tasks.","shell_type":"unified_exec","visibility":"list","supported_in_api":true,)";
    // Cache values replace defaults in place; nulls are skipped; presets win over the cache and a
    // preset without multi_agent_version leaves the cache's value out.
    EXPECT_EQ(m[0]["display_name"], "GPT 5.5");
    EXPECT_FALSE(m[0].contains("description"));
    EXPECT_EQ(m[0]["context_window"], 272000);
    // Models that are not chosen get their list index plus one: gpt-5.5 at index 0 gets 1, and
    // plain at index 2 gets 3.
    EXPECT_EQ(m[0]["priority"], 1);
    EXPECT_EQ(m[0]["default_reasoning_level"], "medium");
    EXPECT_EQ(m[0]["supported_reasoning_levels"].size(), 4u);
    EXPECT_EQ(m[0]["supported_reasoning_levels"][3],
              Json::parse(R"({"effort":"xhigh","description":"Extra high reasoning depth for complex problems"})"));
    EXPECT_FALSE(m[0].contains("multi_agent_version"));

    // No preset: the cache supplies the preset keys too; the chosen model has priority 0.
    EXPECT_EQ(m[1].dump(),
              R"({"slug":"odd","display_name":"odd","supported_reasoning_levels":[{"effort":"low"}],)" +
                  base +
                  R"("priority":0,"truncation_policy":{"mode":"tokens","limit":5},"support_verbosity":false,"experimental_supported_tools":[],"description":"from cache","default_reasoning_level":"low"})");
    // Neither cache nor preset: the defaults only.
    EXPECT_EQ(m[2].dump(),
              R"({"slug":"plain","display_name":"plain","supported_reasoning_levels":[],)" + base +
                  R"("priority":3,"truncation_policy":{"mode":"bytes","limit":10000},"support_verbosity":false,"experimental_supported_tools":[]})");
}

// The preset table holds 15 models. The first is gpt-6.1-sol, with default low and six levels from
// low to ultra; its exact dump also pins key order.
TEST(ModelCatalog, PresetsCoverTheBuiltInModels) {
    const auto& models = codex::reasoning_presets()["models"];
    ASSERT_EQ(models.size(), 15u);
    EXPECT_EQ(models[0].dump(),
              R"({"slug":"gpt-6.1-sol","default_reasoning_level":"low","supported_reasoning_levels":[)"
              R"({"effort":"low","description":"Fast responses with lighter reasoning"},)"
              R"({"effort":"medium","description":"Balances speed and reasoning depth for everyday tasks"},)"
              R"({"effort":"high","description":"Greater reasoning depth for complex problems"},)"
              R"({"effort":"xhigh","description":"Extra high reasoning depth for complex problems"},)"
              R"({"effort":"max","description":"Maximum reasoning depth for the hardest problems"},)"
              R"({"effort":"ultra","description":"Maximum reasoning with automatic task delegation"}],)"
              R"("multi_agent_version":"v2"})");
    // Exactly one preset may lack multi_agent_version.
    int without_version = 0;
    for (const auto& m : models) without_version += m.contains("multi_agent_version") ? 0 : 1;
    EXPECT_EQ(without_version, 1);
}

// Builds a route named R with a fixed endpoint and key, so each test varies only the model list.
codex::RouteWithModels route(std::vector<std::string> models) {
    codex::RouteWithModels r;
    r.profile.name = "R";
    r.profile.endpoint_url = "https://relay.example/v1";
    r.profile.api_key = "sk-new";
    r.models = std::move(models);
    return r;
}

// The list has no gpt-6.1-sol and does list "mine", so the current model is kept. "mine" has
// neither preset nor cache entry, so no effort is chosen, and the existing xhigh line must be
// removed, not kept.
TEST(ApiMode, UnknownChosenModelRemovesTheEffortAndKeepsTheCurrentModel) {
    testsupport::TempDir dir;
    const fs::path home = dir / ".codex";
    write_file(home / "config.toml", "model = \"mine\"\nmodel_reasoning_effort = \"xhigh\"\n");
    ASSERT_TRUE(codex::apply_api_mode(home, route({"first", "mine"})).ok());
    const std::string text = read_file(home / "config.toml");
    EXPECT_NE(text.find("model = \"mine\"\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("model_reasoning_effort"), std::string::npos) << text;
    auto catalog = Json::parse(read_file(home / codex::kModelCatalogFile));
    // The catalog keeps list order, so mine stays at index 1 but carries priority 0 as the chosen
    // model, while first gets 1.
    EXPECT_EQ(catalog["models"][1]["priority"], 0);
    EXPECT_EQ(catalog["models"][0]["priority"], 1);
}

// Runs once with and once without an earlier catalog, because putting things back means old bytes
// in one case and no file at all in the other.
TEST(ApiMode, FailedConfigWriteLeavesAllThreeFiles) {
    for (bool had_catalog : {true, false}) {
        SCOPED_TRACE(had_catalog ? "earlier catalog" : "no earlier catalog");
        testsupport::TempDir dir;
        const fs::path home = dir / ".codex";
        if (had_catalog) write_file(home / codex::kModelCatalogFile, "old-catalog");
        write_file(home / "auth.json", "old-auth");
        // A directory with a child at config.toml's path makes apply_api_mode fail; the checks
        // below then require auth.json unchanged and the catalog restored or absent.
        fs::create_directories(home / "config.toml" / "x");  // cannot be replaced by a file
        auto st = codex::apply_api_mode(home, route({"gpt-6.1-sol"}));
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(read_file(home / "auth.json"), "old-auth");
        if (had_catalog) {
            EXPECT_EQ(read_file(home / codex::kModelCatalogFile), "old-catalog");
        } else {
            EXPECT_FALSE(fs::exists(home / codex::kModelCatalogFile));
        }
    }
}

}  // namespace
