// The six-route import into Claude Desktop's gateway library against the fake relay server:
// tokens created and taken over, keys in a batch or one by one, models, the files written byte
// for byte, and nothing written when a step fails.
#include <sys/stat.h>
#include <functional>

#include "claude/gateway_import.hpp"
#include "claude/gateway_profiles.hpp"
#include "fixture.hpp"

namespace claudetest {
namespace {

using testsupport::read_file;
using testsupport::write_file;

// Shorthand for the profile id derived from a token name. Library files are named by this id plus
// ".json".
std::string id_of(const char* name) { return claude::claude_profile_uuid(name); }

class GatewayImport : public ClaudeFixture {
protected:
    // The store stays locked for the whole import. reset is passed straight through.
    core::Status import(bool reset) {
        auto locked = store->lock();
        return claude::import_claude_routes(app, *state, *locked, reset);
    }
    // The relay's tokens by name: id and key as the server keeps them.
    std::map<std::string, std::pair<std::int64_t, std::string>> server_tokens() {
        std::map<std::string, std::pair<std::int64_t, std::string>> out;
        const Json server = relay.state();
        for (const auto& t : server["tokens"])
            out[t["name"].get<std::string>()] = {t["id"].get<std::int64_t>(), t["key"].get<std::string>()};
        return out;
    }
    // Serves this token list for every listing and accepts every token write without storing it.
    void serve_fixed_tokens(const Json& items) {
        Json page = Json::object();
        page["success"] = true;
        page["message"] = "";
        page["data"] = {{"page", 1}, {"page_size", 100}, {"total", items.size()}, {"items", items}};
        relay.fail("GET", "/api/token/", 200, page.dump(), 0);
        // The "*" rule answers any other method on the path with empty success data, so writes are
        // accepted while every listing stays the fixed list.
        relay.fail("*", "/api/token/", 200, R"({"success":true,"message":"","data":null})", 0);
    }
    // Makes one token per route-table row. Only the first row's id and group come from the case.
    // Later rows get ids 100+n and their own group, so the second row gets 101.
    Json six_tokens(const Json& first_id, const std::string& first_group) {
        Json items = Json::array();
        int n = 0;
        for (const auto& row : claude::claude_route_table()) {
            Json t = {{"id", n == 0 ? first_id : Json(100 + n)}, {"name", row.token_name},
                      {"group", n == 0 ? first_group : std::string(row.group)}, {"model_limits_enabled", false},
                      {"model_limits", ""}};
            items.push_back(t);
            ++n;
        }
        return items;
    }
};

TEST_F(GatewayImport, WritesTheSixProfilesIndexSettingsAndRouteListAsOneChange) {
    // The N丨Claude list holds a duplicate, a blank name, a 161-character name and a name with
    // spaces around it. The profile expected below keeps only claude-opus-4-1 and the trimmed
    // claude-sonnet-4-5, which is also the log's count of 2.
    const std::string long_id(161, 'a');
    Json models = Json::object();
    models["N丨Claude"] = {"claude-opus-4-1", "claude-opus-4-1", "  ", long_id, " claude-sonnet-4-5 "};
    // Groups without their own list take this one, and its letter case is kept as given.
    models["*"] = {"claude-3-5-HAIKU"};
    // Row 2's token still carries the spaced name of an older release; row 4's exists already,
    // with a key that happens to begin with the two prefix letters (a whole key all the same).
    seed_relay(models, Json::parse(R"([{"username":"alice","name":"N 丨 Claude-2","group":"default","key":"sk-old2"},
                                       {"username":"alice","name":"N丨Cluade-4","group":"N丨Claude-4","key":"skold4"}])"));
    sign_in();

    // Another provider's complete profile is the applied one; a profile an older import named by
    // its group is left over; the developer settings hold a member of their own.
    const std::string other = claude::claude_profile_uuid("someone else");
    // This other profile is complete, so it stays the applied one after the import.
    write_file(library() / (other + ".json"), claude::gateway_profile("https://o.test", "sk-o", {"m"}).dump());
    write_file(library() / (id_of("N丨Claude") + ".json"), "{}");
    write_file(library() / "_meta.json", R"({"entries":[{"id":")" + other + R"(","name":"Other"},{"id":")" +
                                             id_of("N丨Claude") + R"(","name":"N丨Claude"}],"appliedId":")" + other +
                                             R"(","extra":1})");
    write_file(state->developer_settings_paths[0], R"({"theme":"dark"})");
    write_file(state->token_vault_path, "old vault");

    // The operation reports failure only because the restart fails. The step and import-status
    // messages below still show a successful import of 6.
    ASSERT_TRUE(claude::run_claude_operation(app, *state, "import-api").ok() == false);  // Claude Desktop is not installed
    EXPECT_EQ(of_type("step", "state"), (std::vector<std::string>{"running", "success"}));
    EXPECT_EQ(of_type("import-status", "importedCount"), (std::vector<std::string>{"6", "6"}));
    EXPECT_EQ(of_type("status", "text"), (std::vector<std::string>{"API 已导入，正在重启 Claude…", "Claude 重启失败"}));
    EXPECT_EQ(of_type("api-operation", "busy"), (std::vector<std::string>{"true", "false"}));
    EXPECT_EQ(of_type("progress", "label"), (std::vector<std::string>{"API 已导入，Claude 重启失败"}));
    EXPECT_EQ(of_type("progress", "meta")[0],
              "六条 API 已导入，Claude 自动重启失败：未检测到 Claude Desktop，请先点击安装 Claude。可点击“启动 Claude”重试。");
    // The first log counts the models left after the blank, duplicate and too-long names were
    // dropped.
    EXPECT_EQ(of_type("log", "message")[0], "N丨Claude：已读取 2 个模型");

    // Requests: the takeover of row 2's token by its id, row 4's update, four creations.
    const auto tokens = server_tokens();
    auto sent = relay.requests();
    std::vector<std::string> writes;
    for (const auto& r : sent)
        if (r.path == "/api/token/" && r.method != "GET") writes.push_back(r.method + " " + r.body);
    const std::string rest = R"(","expired_time":-1,"remain_quota":0,"unlimited_quota":true,"model_limits_enabled":false,)"
                             R"("model_limits":"","allow_ips":"","cross_group_retry":false)";
    // Exactly six token writes: a POST creating row 1, a PUT taking over row 2's old token by its
    // id 1, a PUT updating row 4's token by id 2, and three more creations.
    ASSERT_EQ(writes.size(), 6u);
    EXPECT_EQ(writes[0], R"(POST {"name":"N丨Cluade","group":"N丨Claude)" + rest + "}");
    EXPECT_EQ(writes[1], R"(PUT {"name":"N丨Cluade-2","group":"N丨Claude-2)" + rest + R"(,"id":1})");
    EXPECT_EQ(writes[3], R"(PUT {"name":"N丨Cluade-4","group":"N丨Claude-4)" + rest + R"(,"id":2})");
    // The takeover renamed the old spaced token rather than leaving it beside a new one.
    EXPECT_EQ(tokens.count("N 丨 Claude-2"), 0u);  // renamed
    // The models call is the last request. It is sent with the key of row VOSK-2, passed through
    // claude_route_key.
    const auto& models_call = sent.back();
    EXPECT_EQ(models_call.path, "/v1/models");
    EXPECT_EQ(models_call.header("Authorization"), "Bearer " + *claude::claude_route_key(tokens.at("N丨Claude-VOSK-2").second));

    // The profile of row 1, byte for byte.
    const std::string base = relay.base_url();
    const std::string key1 = *claude::claude_route_key(tokens.at("N丨Cluade").second);
    EXPECT_EQ(read_file(library() / (id_of("N丨Cluade") + ".json")),
              claude::gateway_profile(base, key1, {"claude-opus-4-1", "claude-sonnet-4-5"}).dump());
    // Row 2 keeps the key of the token it took over. Row 4's "skold4" has no dash after "sk", so
    // the prefix is added, giving "sk-skold4".
    EXPECT_EQ(read_file(library() / (id_of("N丨Cluade-2") + ".json")),
              claude::gateway_profile(base, "sk-old2", {"claude-3-5-HAIKU"}).dump());
    EXPECT_EQ(read_file(library() / (id_of("N丨Cluade-4") + ".json")),
              claude::gateway_profile(base, "sk-skold4", {"claude-3-5-HAIKU"}).dump());
    // The older profile named by the group's id is removed, and so is the old vault file.
    EXPECT_FALSE(fs::exists(library() / (id_of("N丨Claude") + ".json")));
    EXPECT_FALSE(fs::exists(state->token_vault_path));

    // The other provider's entry stays first, and the old group-named entry is dropped. Six
    // entries follow in table order, each named by its group. appliedId and the extra member are
    // kept.
    std::string entries = R"({"entries":[{"id":")" + other + R"(","name":"Other"})";
    for (const auto& row : claude::claude_route_table())
        entries += R"(,{"id":")" + id_of(row.token_name) + R"(","name":")" + row.group + R"("})";
    EXPECT_EQ(read_file(library() / "_meta.json"), entries + R"(],"appliedId":")" + other + R"(","extra":1})");
    // allowDevTools is added after the members already present; the second settings file is
    // created holding only it.
    EXPECT_EQ(read_file(state->developer_settings_paths[0]), R"({"theme":"dark","allowDevTools":true})");
    EXPECT_EQ(read_file(state->developer_settings_paths[1]), R"({"allowDevTools":true})");

    // The stored route list has, per row: the server's id, token name, group, the normalised key
    // and the profile's models.
    Json list = Json::array();
    for (const auto& row : claude::claude_route_table()) {
        const auto& [id, key] = tokens.at(row.token_name);
        Json m = row.token_name == std::string("N丨Cluade") ? Json{"claude-opus-4-1", "claude-sonnet-4-5"}
                                                           : Json{"claude-3-5-HAIKU"};
        list.push_back(Json{{"id", id}, {"name", row.token_name}, {"group", row.group},
                            {"key", *claude::claude_route_key(key)}, {"models", m}});
    }
    EXPECT_EQ(read_file(keychain_file()), list.dump());
    struct stat st {};
    ASSERT_EQ(::stat(keychain_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The count drops when a profile file goes.
    fs::remove(library() / (id_of("N丨Cluade-3") + ".json"));
    // The count is taken from the profile files present, so deleting one gives 5.
    EXPECT_EQ(claude::claude_imported_count(library()), 5);
}

TEST_F(GatewayImport, MissingGroupsStopBeforeAnyTokenIsMade) {
    relay.seed(Json::parse(R"({"users":[{"username":"alice","password":"secret123"}],
        "groups":{"N丨Claude":{},"N丨Claude-2":{},"N丨Claude-3":{},"N丨Claude-VOSK-1":{}}})"));
    sign_in();
    auto refused = import(false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "账号缺少所需分组：N丨Claude-4、N丨Claude-VOSK-2");
    // Only the groups request was made. The error lists the missing groups in table order.
    EXPECT_EQ(calls(), (std::vector<std::string>{"GET /api/user/self/groups"}));
}

TEST_F(GatewayImport, KeysOneByOneWhenTheBatchFails) {
    seed_relay();
    sign_in();
    relay.fail("POST", "/api/token/batch/keys", 500, R"({"success":false,"message":"down"})");
    ASSERT_TRUE(import(false));
    int singles = 0;
    // Counts the requests whose text contains "/key", leaving out the failed batch call: one per
    // row, six in all.
    for (const auto& c : calls()) singles += c.find("/key") != std::string::npos && c != "POST /api/token/batch/keys";
    EXPECT_EQ(singles, 6);
    EXPECT_EQ(claude::claude_imported_count(library()), 6);
}

TEST_F(GatewayImport, ServerAnswersThatStopTheImportBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        Json first_id;
        std::string first_group;
        bool batch_fails;
        std::string error;
    } cases[] = {
        {"a token saved in another group", Json(7), "default", false, "后台未正确保存路线：N丨Cluade"},
        {"an id that is no number", Json("7x"), "N丨Claude", true, "令牌 ID 格式异常。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset clears the previous case's state and fail rules before re-seeding.
        relay.reset();
        seed_relay();
        sign_in();
        serve_fixed_tokens(six_tokens(c.first_id, c.first_group));
        if (c.batch_fails) relay.fail("POST", "/api/token/batch/keys", 500, R"({"success":false,"message":"x"})");
        auto refused = import(false);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        // Not even the library folder is created when the server's answers stop the import.
        EXPECT_FALSE(fs::exists(library()));
        EXPECT_FALSE(fs::exists(keychain_file()));
    }
}

// The Claude page words a redirect to another server as the other pages do, not as a bare status.
TEST_F(GatewayImport, ForeignRedirectsReadAsOnTheOtherPages) {
    // A second relay is the redirect target. It must receive nothing.
    testsupport::FakeRelay other;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"model list sent to another server", [&] {
             // A one-time 307 to the other relay's models path.
             relay.fail("GET", "/v1/models", 307, "", 1, "text/plain", {{"Location", other.base_url() + "/v1/models"}});
         },
         "服务器将请求重定向到其他站点，为保护账号信息已停止请求。"},
        {"groups sent to another server", [&] {
             relay.fail("GET", "/api/user/self/groups", 302, "", 1, "text/plain",
                        {{"Location", other.base_url() + "/api/user/self/groups"}});
         },
         "服务器将请求重定向到其他站点，为保护账号信息已停止请求。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relay.reset();
        seed_relay();
        sign_in();
        c.arrange();
        auto refused = import(false);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        // No request reached the other server, so the redirect was not followed.
        EXPECT_TRUE(other.requests().empty());
        EXPECT_FALSE(fs::exists(keychain_file()));
    }
}

TEST_F(GatewayImport, AClaudeFileThatDoesNotParseIsNeverReplaced) {
    seed_relay();
    sign_in();
    write_file(state->developer_settings_paths[1], "{not json");
    auto refused = import(false);
    ASSERT_FALSE(refused);
    // The error names both the problem and the path of the file that failed to parse.
    EXPECT_NE(refused.error().find("现有配置文件格式异常"), std::string::npos);
    EXPECT_NE(refused.error().find(state->developer_settings_paths[1].string()), std::string::npos) << refused.error();
    EXPECT_EQ(read_file(state->developer_settings_paths[1]), "{not json");
    // The parse failure stops the import before the index or the route list is written.
    EXPECT_FALSE(fs::exists(library() / "_meta.json"));
    EXPECT_FALSE(fs::exists(keychain_file()));
}

TEST_F(GatewayImport, ResetClearsTheEarlierImportEvenWhenTheNewOneFails) {
    seed_relay();
    sign_in();
    ASSERT_TRUE(import(false));
    ASSERT_TRUE(fs::exists(keychain_file()));
    const std::string other = claude::claude_profile_uuid("someone else");
    // The index now also lists another provider and marks row 3's profile as applied.
    write_file(library() / "_meta.json", R"({"entries":[{"id":")" + other + R"(","name":"Other"},{"id":")" +
                                             id_of("N丨Cluade-3") + R"(","name":"N丨Claude-3"}],"appliedId":")" +
                                             id_of("N丨Cluade-3") + R"("})");
    // The settings hold a model and gateway env entries next to members that must stay.
    write_file(state->claude_settings_path,
               R"({"model":"x","env":{"ANTHROPIC_BASE_URL":"u","ANTHROPIC_AUTH_TOKEN":"t","KEEP":"1"},"other":true})");

    // With the groups request failing, the new import fails at its first request, after the reset
    // has already cleared the old one.
    relay.fail("GET", "/api/user/self/groups", 502, "bad gateway");
    auto failed = claude::run_claude_operation(app, *state, "reset-api-profiles");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("旧 API 已清除，重新导入失败：", 0), 0u) << failed.error();
    // The reason already ends with a full stop, so no second one is added before the retry hint.
    EXPECT_EQ(failed.error(), "旧 API 已清除，重新导入失败：服务器暂时异常，请稍后重试。请再次点击导入 API。")
        << "a reason that is a whole sentence gives no doubled full stop";
    for (const auto& row : claude::claude_route_table())
        EXPECT_FALSE(fs::exists(library() / (id_of(row.token_name) + ".json")));
    // Only the other provider's entry is left. appliedId pointed at a removed profile and is
    // dropped.
    EXPECT_EQ(read_file(library() / "_meta.json"), R"({"entries":[{"id":")" + other + R"(","name":"Other"}]})");
    // model, ANTHROPIC_BASE_URL and ANTHROPIC_AUTH_TOKEN are removed; KEEP and other stay.
    EXPECT_EQ(read_file(state->claude_settings_path), R"({"env":{"KEEP":"1"},"other":true})");
    EXPECT_FALSE(fs::exists(keychain_file()));
    // A single count message of 0, sent after the clear.
    EXPECT_EQ(of_type("import-status", "importedCount"), (std::vector<std::string>{"0"}));
    EXPECT_EQ(of_type("step", "state"), (std::vector<std::string>{"running", "error"}));
    EXPECT_EQ(of_type("status", "text"), (std::vector<std::string>{"操作失败"}));
}

// The route list cannot be stored after every file was written: the import leaves every file as
// it was. (The item's test file links to a folder that can never be made, so it reads as missing
// and its write fails.)
TEST_F(GatewayImport, ARouteListThatCannotBeStoredPutsEveryFileBack) {
    seed_relay();
    sign_in();
    write_file(library() / "_meta.json", R"({"entries":[],"keep":true})");
    write_file(state->developer_settings_paths[0], R"({"theme":"dark"})");
    write_file(state->token_vault_path, "old vault");
    fs::create_directories(keychain_file().parent_path());
    // The link's target folder can never be made, so the route-list write fails only after every
    // file change was made.
    fs::create_symlink("/proc/no-such-folder/item.json", keychain_file());

    auto failed = import(false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "无法创建文件夹 no-such-folder：文件或文件夹不存在。");
    // The failure comes after the last fetch, so the rollback has to undo files that were really
    // written.
    EXPECT_EQ(calls().back(), "GET /v1/models");  // everything was fetched first
    EXPECT_EQ(read_file(library() / "_meta.json"), R"({"entries":[],"keep":true})");
    EXPECT_EQ(read_file(state->developer_settings_paths[0]), R"({"theme":"dark"})");
    // The second settings file did not exist before, so the rollback removes it again.
    EXPECT_FALSE(fs::exists(state->developer_settings_paths[1]));
    EXPECT_EQ(read_file(state->token_vault_path), "old vault");
    for (const auto& row : claude::claude_route_table())
        EXPECT_FALSE(fs::exists(library() / (id_of(row.token_name) + ".json"))) << row.token_name;
    // The link itself is left in place.
    EXPECT_TRUE(fs::is_symlink(keychain_file()));
}

// appliedId names a profile with no file, so the import replaces it with row 3's id.
TEST_F(GatewayImport, AppliedProfileFallsBackToRowThreeWhenItsFileIsGone) {
    seed_relay();
    sign_in();
    write_file(library() / "_meta.json",
               R"({"entries":[],"appliedId":")" + claude::claude_profile_uuid("deleted") + R"("})");
    ASSERT_TRUE(import(false));
    auto meta = Json::parse(read_file(library() / "_meta.json"));
    EXPECT_EQ(meta["appliedId"], id_of("N丨Cluade-3"));
    EXPECT_EQ(meta["entries"].size(), 6u);
}

// Signed out, the reset is refused before any request or file change.
TEST_F(GatewayImport, SignedOutIsRefusedBeforeAnything) {
    seed_relay();
    auto refused = claude::run_claude_operation(app, *state, "reset-api-profiles");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "请先登录。");
    EXPECT_TRUE(relay.requests().empty());
}

}  // namespace
}  // namespace claudetest
