// ZCode's provider file as a table of before/after files: a fresh file, the user's own providers
// and keys kept, a repeated import, the older layout, and every case where the file must stay
// exactly as it was.
#include "core/json.hpp"
#include "zcode/provider_config.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using core::Json;
using testsupport::read_file;
using testsupport::write_file;

// Builds one route per entry of zcode_route_groups, using the group name for both leading fields.
// The key is derived from the managed id, for example sk-key-tamblin-0 for O丨Gemini-1. key_suffix
// lets a later import carry different keys for the same groups.
std::vector<zcode::GroupRoute> eight_routes(const std::string& key_suffix = "") {
    std::vector<zcode::GroupRoute> out;
    for (std::string_view name : zcode::zcode_route_groups) {
        const std::string n(name);
        // glm-5.3 belongs to a known family; private-model does not, so it shows which models get
        // capability rules.
        std::vector<std::string> models = {"glm-5.3", "private-model"};
        if (n == "R丨Grok-4") models = {"grok-4.6", "grok-4.7"};
        if (n == "O丨Gemini-1") models = {"KIMI-K3"};
        out.push_back({n, n, "sk-key-" + zcode::provider_id_for_group(n) + key_suffix, "https://relay.test/v1", models});
    }
    return out;
}

// The listing is sorted so comparisons do not depend on directory order. A missing folder sets ec
// and yields an empty list instead of throwing.
std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> provider_ids(const Json& rules) {
    std::vector<std::string> out;
    // A rule without providerId shows up as "?" rather than being skipped, so a malformed entry
    // still fails the comparison.
    for (const auto& r : rules) out.push_back(r.value("providerId", std::string("?")));
    return out;
}

// The managed ids in the order of their group names. This is why tamblin-6 and tamblin-7 fall
// between the others.
const std::vector<std::string> kManagedOrder = {"tamblin-0", "tamblin-1", "tamblin-6", "tamblin-2",
                                                "tamblin-3", "tamblin-7", "tamblin-4", "tamblin-5"};

// The fixture never creates dir, so the fresh-file test also shows that the writer creates the
// missing folders.
class ProviderFile : public ::testing::Test {
protected:
    testsupport::TempDir tmp;
    fs::path dir = tmp.path() / ".zcode" / "v2";
    fs::path file = dir / "provider_config.json";

    // Parses the file as it now stands and throws if the bytes are not valid JSON.
    Json written() { return Json::parse(read_file(file)); }
};

TEST_F(ProviderFile, FreshFileIsSchemaOneWithSortedProvidersAndNoBackup) {
    auto done = zcode::write_zcode_provider_config(file, eight_routes());
    ASSERT_TRUE(done) << done.error();
    // The result holds an optional backup path, which stays empty when there was no earlier file
    // to copy.
    EXPECT_FALSE(done->has_value());
    EXPECT_EQ(files_in(dir), std::vector<fs::path>{file}) << "no backup and no temporary file";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds API keys";
    const std::string bytes = read_file(file);
    // The output has no trailing newline, uses two-space indentation and puts schemaVersion first.
    EXPECT_NE(bytes.back(), '\n');
    EXPECT_EQ(bytes.substr(0, 24), "{\n  \"schemaVersion\": 1,\n");

    const Json doc = written();
    const Json& rules = doc["config"]["providerConfigRules"]["providerRules"];
    ASSERT_EQ(rules.size(), 8u);
    EXPECT_EQ(provider_ids(rules), kManagedOrder) << "ordered by group name";
    // Pins the exact key order and values of a schema-1 provider rule, including the
    // openai-responses api type and the standard-personal group.
    EXPECT_EQ(rules[0].dump(),
              R"({"providerId":"tamblin-0","providerName":"O丨Gemini-1","enabled":true,"config":{"group":"standard-personal",)"
              R"("access":{"type":"api-key","apiKey":"sk-key-tamblin-0"},"api":{"type":"openai-responses",)"
              R"("baseUrl":"https://relay.test/v1"},"personalModelIds":["KIMI-K3"],"modelOrder":["KIMI-K3"]}})");
    EXPECT_EQ(doc["config"]["providerOrder"].get<std::vector<std::string>>(), kManagedOrder);

    // Models of a known family get a rule; "private-model" only appears in the provider's lists.
    const Json& manual = doc["config"]["modelConfigRules"]["manualProviderModelRules"];
    // Capability rules all go to the manual list; providerModelRules stays empty.
    EXPECT_TRUE(doc["config"]["modelConfigRules"]["providerModelRules"].empty());
    std::vector<std::string> pairs;
    for (const auto& r : manual) pairs.push_back(r["providerId"].get<std::string>() + "/" + r["modelId"].get<std::string>());
    // One rule per known-family model, in provider order. grok gives two rules for tamblin-5, and
    // private-model gives none.
    EXPECT_EQ(pairs, (std::vector<std::string>{"tamblin-0/KIMI-K3", "tamblin-1/glm-5.3", "tamblin-6/glm-5.3",
                                               "tamblin-2/glm-5.3", "tamblin-3/glm-5.3", "tamblin-7/glm-5.3",
                                               "tamblin-4/glm-5.3", "tamblin-5/grok-4.6", "tamblin-5/grok-4.7"}));
    // A model id in other letter case takes its family's capabilities and single reasoning value.
    EXPECT_EQ(manual[0]["config"].dump(),
              R"({"enabled":true,"properties":{"inputFormat":{"supportsImage":true,"supportsVideo":true,"supportsPdf":false},)"
              R"("supportsJsonSchemaOutput":true,"supportsNativeWebSearch":false,"supportsMidConversationSystem":true,)"
              R"("contextWindow":200000},"optionSpecs":{"reasoningLevel":{"values":["enabled"],"map":"{}"},)"
              R"("maxOutputTokens":{"max":32000}}})");
    // manual[7] is tamblin-5/grok-4.6, whose family offers both reasoning values.
    EXPECT_EQ(manual[7]["config"]["optionSpecs"]["reasoningLevel"]["values"].dump(), R"(["disabled","enabled"])");
}

TEST_F(ProviderFile, UserProvidersKeysAndMembersAreKeptAndOldManagedEntriesPurged) {
    // The file mixes a user provider with its key, a legacy id in upper case, and a custom id
    // carrying a group name. It also has numeric and unknown members that must survive.
    const std::string before = R"({
  "schemaVersion": 1,
  "theme": "dark",
  "config": {
    "providerConfigRules": {"providerRules": [
      {"providerId": "my-openai", "providerName": "Mine", "config": {"access": {"apiKey": "sk-user-own"}}},
      {"providerId": "TAMBLIN-legacy", "providerName": "old"},
      {"providerId": "Custom-X", "providerName": "R丨Grok-4"}
    ], "extra": 1},
    "providerOrder": ["my-openai", "custom-x", "TAMBLIN-3", 7],
    "modelConfigRules": {
      "providerModelRules": [{"providerId": "my-openai", "modelId": "a"}, {"providerId": "CUSTOM-X", "modelId": "b"}],
      "manualProviderModelRules": [{"providerId": "tamblin-2", "modelId": "c"}, {"providerId": "my-openai", "modelId": "d"}]
    }
  }
})";
    fs::create_directories(dir);
    write_file(file, before);
    auto done = zcode::write_zcode_provider_config(file, eight_routes());
    ASSERT_TRUE(done) << done.error();
    // An existing file always produces a backup path.
    ASSERT_TRUE(done->has_value());
    EXPECT_EQ(read_file(**done), before) << "the backup holds the previous bytes";
    EXPECT_EQ((*done)->parent_path(), dir);
    // The backup sits beside the file, named provider_config.json.tamblin-…bak.
    EXPECT_EQ((*done)->filename().string().rfind("provider_config.json.tamblin-", 0), 0u);
    EXPECT_EQ((*done)->extension(), ".bak");
    EXPECT_EQ(files_in(dir).size(), 2u);

    const Json doc = written();
    // schemaVersion stays the first key after rewriting.
    EXPECT_EQ(doc.begin().key(), "schemaVersion");
    EXPECT_EQ(doc["theme"], "dark");
    const Json& rules = doc["config"]["providerConfigRules"]["providerRules"];
    // Only my-openai survives, ahead of the eight managed ids. TAMBLIN-legacy and Custom-X, whose
    // name is a group name, are both dropped.
    std::vector<std::string> expected_ids = {"my-openai"};
    expected_ids.insert(expected_ids.end(), kManagedOrder.begin(), kManagedOrder.end());
    EXPECT_EQ(provider_ids(rules), expected_ids);
    EXPECT_EQ(rules[0]["config"]["access"]["apiKey"], "sk-user-own");
    EXPECT_EQ(doc["config"]["providerConfigRules"]["extra"], 1);
    // Removed ids go from the order and the model rules whatever their letter case; others stay.
    Json order = Json::array({"my-openai", 7});
    for (const auto& id : kManagedOrder) order.push_back(id);
    EXPECT_EQ(doc["config"]["providerOrder"], order);
    EXPECT_EQ(doc["config"]["modelConfigRules"]["providerModelRules"].dump(), R"([{"providerId":"my-openai","modelId":"a"}])");
    const Json& manual = doc["config"]["modelConfigRules"]["manualProviderModelRules"];
    EXPECT_EQ(manual[0].dump(), R"({"providerId":"my-openai","modelId":"d"})");
    // my-openai/d stays and tamblin-2/c goes. The nine capability rules from the fresh case make
    // ten.
    EXPECT_EQ(manual.size(), 10u);
}

TEST_F(ProviderFile, RepeatedImportGivesTheSameFileAndAnotherBackup) {
    ASSERT_TRUE(zcode::write_zcode_provider_config(file, eight_routes()));
    const std::string first = read_file(file);
    // An unchanged import must reproduce identical bytes, so nothing is appended twice.
    auto second = zcode::write_zcode_provider_config(file, eight_routes());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(read_file(file), first) << "no duplicate providers, order entries or model rules";
    auto third = zcode::write_zcode_provider_config(file, eight_routes("-new"));
    ASSERT_TRUE(third) << third.error();
    // Each run gets a distinct backup name, so one backup never overwrites another.
    EXPECT_NE(**second, **third);
    // The third backup holds the bytes before that run, which equal the first result.
    EXPECT_EQ(read_file(**third), first);
    EXPECT_NE(read_file(file).find("sk-key-tamblin-3-new"), std::string::npos);
    // The file plus the backups of the second and third runs; the first run had nothing to back
    // up.
    EXPECT_EQ(files_in(dir).size(), 3u);
}

TEST_F(ProviderFile, OlderLayoutKeepsUserProvidersAndDescribesModels) {
    // config.json selects the older layout, where providers are an object keyed by id.
    file = dir / "config.json";
    fs::create_directories(dir);
    // Tamblin-9 and own-id must both disappear, while mine keeps its key.
    const std::string before = R"({"provider":{"mine":{"name":"Mine","options":{"apiKey":"k"}},)"
                               R"("Tamblin-9":{"name":"x"},"own-id":{"name":"P丨国产模型"}},"other":true})";
    write_file(file, before);
    auto done = zcode::write_zcode_provider_config(file, eight_routes());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(**done), before);
    const Json doc = written();
    // The older layout is rewritten in place and is never upgraded to schema 1.
    EXPECT_FALSE(doc.contains("schemaVersion"));
    EXPECT_EQ(doc["other"], true);
    std::vector<std::string> keys;
    for (auto it = doc["provider"].begin(); it != doc["provider"].end(); ++it) keys.push_back(it.key());
    std::vector<std::string> expected = {"mine"};
    expected.insert(expected.end(), kManagedOrder.begin(), kManagedOrder.end());
    EXPECT_EQ(keys, expected);
    // In this layout a known-family model gets input and output modalities, the capability
    // properties without contextWindow, and two zcode flags.
    EXPECT_EQ(doc["provider"]["tamblin-0"].dump(),
              R"({"name":"O丨Gemini-1","kind":"openai","source":"custom","enabled":true,"options":{"apiKey":"sk-key-tamblin-0",)"
              R"("baseURL":"https://relay.test/v1","apiKeyRequired":true},"models":{"KIMI-K3":{"modalities":{"input":)"
              R"(["text","image","video"],"output":["text"]},"properties":{"inputFormat":{"supportsImage":true,)"
              R"("supportsVideo":true,"supportsPdf":false},"supportsJsonSchemaOutput":true,"supportsNativeWebSearch":false,)"
              R"("supportsMidConversationSystem":true},"zcode":{"modalitiesConfigured":true,"modified":true}}}})");
    // A model with no known family is still listed, as an empty object.
    EXPECT_EQ(doc["provider"]["tamblin-1"]["models"]["private-model"], Json::object());
}

// Writing goes through the link. The link itself stays, the target gets the new content, and the
// backup holds the target's old bytes.
TEST_F(ProviderFile, LinkedFileStaysALinkAndItsTargetIsReplaced) {
    const fs::path real = tmp.path() / "dotfiles" / "zcode.json";
    fs::create_directories(real.parent_path());
    write_file(real, "{}");
    fs::create_directories(dir);
    fs::create_symlink(real, file);
    auto done = zcode::write_zcode_provider_config(file, eight_routes());
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(Json::parse(read_file(real))["schemaVersion"], nullptr) << "{} is the older layout";
    EXPECT_TRUE(Json::parse(read_file(real))["provider"].contains("tamblin-0"));
    EXPECT_EQ(read_file(**done), "{}");
}

// One refusal case: how to set up the path, which routes to import, and the exact error expected.
struct Refusal {
    const char* name;
    std::function<void(const fs::path& file)> prepare;  // makes the file (or what stands there)
    std::function<std::vector<zcode::GroupRoute>()> routes;
    const char* error;
};

TEST_F(ProviderFile, RefusalsLeaveTheFileAndFolderAsTheyWere) {
    const std::vector<Refusal> cases = {
        {"unsupported schema", [](const fs::path& f) { write_file(f, R"({"schemaVersion": 2, "config": {}})"); },
         [] { return eight_routes(); }, "该 ZCode 配置版本暂不支持，未修改原文件。"},
        {"schema as text", [](const fs::path& f) { write_file(f, R"({"schemaVersion": "1"})"); },
         [] { return eight_routes(); }, "该 ZCode 配置版本暂不支持，未修改原文件。"},
        {"not JSON", [](const fs::path& f) { write_file(f, "{\"provider\": {"); }, [] { return eight_routes(); },
         "ZCode 配置文件不是有效 JSON，原文件已保留。"},
        {"not an object", [](const fs::path& f) { write_file(f, "[1]"); }, [] { return eight_routes(); },
         "ZCode 配置格式异常，原文件已保留。"},
        {"provider rules not an array",
         [](const fs::path& f) { write_file(f, R"({"schemaVersion":1,"config":{"providerConfigRules":{"providerRules":{}}}})"); },
         [] { return eight_routes(); }, "ZCode 供应商规则格式异常，原文件已保留。"},
        {"model rules not an array",
         [](const fs::path& f) {
             // providerRules is valid, so only the non-array model rules trigger the refusal.
             write_file(f, R"({"schemaVersion":1,"config":{"providerConfigRules":{"providerRules":[]},)"
                           R"("modelConfigRules":{"providerModelRules":5}}})");
         },
         [] { return eight_routes(); }, "ZCode 模型规则格式异常，原文件已保留。"},
        {"unreadable", [](const fs::path& f) { fs::create_directories(f / "inside"); }, [] { return eight_routes(); },
         "无法读取 ZCode 配置文件。"},
        {"seven groups", [](const fs::path& f) { write_file(f, "{}"); },
         [] {
             auto r = eight_routes();
             // Dropping the last route leaves seven groups.
             r.pop_back();
             return r;
         },
         "分组、密钥或模型未准备完整，未写入配置。"},
        {"blank key", [](const fs::path& f) { write_file(f, "{}"); },
         [] {
             auto r = eight_routes();
             // A key of only spaces counts as blank.
             r[3].apiKey = "  ";
             return r;
         },
         "分组、密钥或模型未准备完整，未写入配置。"},
        {"same group twice", [](const fs::path& f) { write_file(f, "{}"); },
         [] {
             auto r = eight_routes();
             // Copying route 0 over route 1 gives the same group twice and leaves one group
             // missing.
             r[1] = r[0];
             return r;
         },
         "分组、密钥或模型未准备完整，未写入配置。"},
        {"ftp base", [](const fs::path& f) { write_file(f, "{}"); },
         [] {
             auto r = eight_routes();
             // An ftp base URL is refused, while the https URL used everywhere else is accepted.
             r[2].baseUrl = "ftp://relay.test/v1";
             return r;
         },
         "分组、密钥或模型未准备完整，未写入配置。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder, so earlier cases leave nothing behind.
        fs::remove_all(dir);
        fs::create_directories(dir);
        c.prepare(file);
        // In the unreadable case a folder stands at the path, so only the listing is compared.
        const bool plain = fs::is_regular_file(file);
        const std::string before = plain ? read_file(file) : "";
        const auto listing = files_in(dir);
        auto done = zcode::write_zcode_provider_config(file, c.routes());
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.error);
        // A refusal must leave no backup and no temporary file.
        EXPECT_EQ(files_in(dir), listing) << "no backup, no temporary file";
        if (plain) EXPECT_EQ(read_file(file), before);
    }
}

TEST_F(ProviderFile, FileChangedByAnotherWriterIsNotOverwritten) {
    fs::create_directories(dir);
    write_file(file, "{}");
    // The third argument is a callback the writer runs after reading the file and before replacing
    // it. Here it plays a second writer.
    auto done = zcode::write_zcode_provider_config(file, eight_routes(), [&] { write_file(file, R"({"zcode":1})"); });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "ZCode 配置刚刚发生变化，请重新导入。");
    EXPECT_EQ(read_file(file), R"({"zcode":1})");
    // The other writer's content stays, and no backup is left.
    EXPECT_EQ(files_in(dir), std::vector<fs::path>{file});

    // A file that appears while the first import writes counts as a change too.
    fs::remove(file);
    // The file is absent when read and present when the writer commits, which must also count as a
    // change.
    auto appeared = zcode::write_zcode_provider_config(file, eight_routes(), [&] { write_file(file, "{}"); });
    ASSERT_FALSE(appeared);
    EXPECT_EQ(read_file(file), "{}");
}

TEST(ZcodeNames, ManagedIdsGroupNamesAndCapabilities) {
    // Managed ids are matched by the tamblin- prefix in any letter case, only at the start.
    EXPECT_TRUE(zcode::is_managed_provider_id("TAMBLIN-anything"));
    EXPECT_TRUE(zcode::is_managed_provider_id("tamblin-"));
    EXPECT_FALSE(zcode::is_managed_provider_id("my-tamblin-0"));
    EXPECT_TRUE(zcode::is_route_group_name("P丨国产模型-3"));
    // Group names are compared case-sensitively.
    EXPECT_FALSE(zcode::is_route_group_name("p丨国产模型-3"));
    EXPECT_EQ(zcode::provider_id_for_group("P丨国产模型-3"), "tamblin-7");
    // A model with no known family gives an empty result.
    EXPECT_FALSE(zcode::zcode_model_capabilities("gpt-5"));
    ASSERT_TRUE(zcode::zcode_model_capabilities("Gemini-4-Argon"));
    // The Kelvin sign lower-cases to "k": full Unicode lower case, not ASCII only.
    EXPECT_EQ(zcode::zcode_model_capabilities("\xE2\x84\xAAimi-k3"), zcode::zcode_model_capabilities("kimi-k3"));
    // The minimax family is listed but lacks JSON schema output.
    EXPECT_EQ((*zcode::zcode_model_capabilities("minimax-m3"))["supportsJsonSchemaOutput"], false);
}

}  // namespace
