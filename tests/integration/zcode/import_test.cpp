// The ZCode page's "import-api" and "reset-api-profiles" through the module's dispatcher, against
// the fake relay server over real HTTP: the group check, the tokens, the keys, the model lists and
// the provider file that ZCode reads.
#include <gtest/gtest.h>

#include <map>

#include "account/operations.hpp"
#include "account/store.hpp"
#include "fake_relay.hpp"
#include "test_support.hpp"
#include "zcode/dispatcher.hpp"
#include "zcode/provider_config.hpp"
#include "zcode/route_import.hpp"

namespace {

namespace fs = std::filesystem;
using core::Json;
using testsupport::read_file;

// Builds a groups answer that lists every route group with ratio 1. The fixture seeds this, and
// tests edit it to remove groups.
Json all_groups() {
    Json groups = Json::object();
    for (std::string_view name : zcode::zcode_route_groups) groups[std::string(name)] = Json::object({{"ratio", 1}});
    return groups;
}

// Fixture for the ZCode import tests. It seeds the fake relay, creates the ZCode state under the
// temporary data directory, and records every message the dispatcher emits in `sent`.
class ZcodeImport : public ::testing::Test {
protected:
    ZcodeImport() {
        Json models = Json::object();
        // Every group is given "glm-5.3", and then three groups are replaced. The O丨Gemini-1 list
        // mixes padded, duplicate, empty and non-string ids, which the import reduces to 2 models.
        // R丨Grok-3's model ends up added to R丨Grok-4, as the first test checks.
        for (std::string_view name : zcode::zcode_route_groups) models[std::string(name)] = Json::array({"glm-5.3"});
        models["O丨Gemini-1"] = Json::array({" gemini-4-argon ", "gemini-4-argon", "", 7, "own-model"});
        models["R丨Grok-4"] = Json::array({"grok-4.6"});
        models["R丨Grok-3"] = Json::array({"grok-4.7"});
        Json seed = Json::object();
        seed["users"] = Json::parse(R"([{"username":"alice","password":"secret123"}])");
        seed["groups"] = all_groups();
        seed["models"] = models;
        relay.seed(seed);
        // Creation must succeed, because `state` is dereferenced by every helper. An EXPECT is
        // used since a constructor cannot use ASSERT.
        auto created = zcode::create_zcode_app_state(data / "zcode", store);
        EXPECT_TRUE(created);
        state = *created;
        // Each emitted message is kept in order, and the emit always reports success, so the
        // dispatcher never sees a failure from the page side.
        app.emit = [this](const Json& m) {
            sent.push_back(m);
            return core::Status{};
        };
    }

    void sign_in() {
        auto acct = store->lock();
        auto in = account::account_login(*acct, state->client, relay.base_url(), "alice", "secret123");
        ASSERT_TRUE(in) << in.error();
        // Sign-in requests are cleared so that calls() lists only what the operation under test
        // sent.
        relay.clear_requests();
    }

    void run(const std::string& action) {
        sent.clear();
        Json payload = Json::object();
        // A leading and trailing blank is added so that every run also checks that the action name
        // is trimmed.
        payload["action"] = "  " + action + " ";  // blanks around the name do not matter
        auto st = zcode::dispatch_zcode_action(app, "main", *state, payload);
        ASSERT_TRUE(st) << st.error();  // failures are reported to the page, never to the caller
        // The busy flag must be released whether the operation succeeded or failed.
        EXPECT_FALSE(state->busy_flag.load());
    }

    std::vector<std::string> calls() {
        std::vector<std::string> out;
        for (const auto& r : relay.requests()) out.push_back(r.method + " " + r.path);
        return out;
    }

    // Flattens each message to its type followed by the values of busy, id, state, text and
    // message, in that order and only when present. Strings are taken as written and other values
    // are dumped, so {"type":"launcher-operation","busy":true} becomes "launcher-operation true".
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& m : sent) {
            std::string line = m["type"].get<std::string>();
            for (const char* key : {"busy", "id", "state", "text", "message"})
                if (m.contains(key)) line += " " + (m[key].is_string() ? m[key].get<std::string>() : m[key].dump());
            out.push_back(line);
        }
        return out;
    }

    std::map<std::string, std::string> server_keys() {
        std::map<std::string, std::string> out;
        const Json state = relay.state();
        // Maps each token name to the key the relay holds for it, which is the key before any
        // "sk-" prefix is added.
        for (const auto& t : state["tokens"]) out[t["name"].get<std::string>()] = t["key"].get<std::string>();
        return out;
    }

    fs::path config_file() { return data / "zcode/home/.zcode/v2/provider_config.json"; }

    // How a failed long operation ends on the page: the busy flag is released first.
    static std::vector<std::string> failure_tail(const std::string& error) {
        return {"launcher-operation false", "step import-api error", "status 操作未完成，请查看提示后重试。",
                "toast " + error, "log " + error};
    }

    testsupport::TempDir data;
    // The override points the app's data root at the temporary directory. It is declared after
    // `data` so that the directory exists when its path is read.
    testsupport::ScopedEnv root{"MORVEL_TEST_APPDATA", data.path().string()};
    testsupport::FakeRelay relay;
    std::shared_ptr<account::AccountStore> store = std::make_shared<account::AccountStore>();
    std::shared_ptr<zcode::AppState> state;
    zcode::AppHandle app;
    std::vector<Json> sent;
};

// A failed run must still begin by setting busy and marking the step running, and it must end with
// exactly `tail`. Any messages in between are not checked.
void expect_failure(const std::vector<std::string>& got, const std::vector<std::string>& tail) {
    ASSERT_GE(got.size(), tail.size() + 2);
    EXPECT_EQ(got[0], "launcher-operation true");
    EXPECT_EQ(got[1], "step import-api running");
    EXPECT_EQ(std::vector<std::string>(got.end() - static_cast<std::ptrdiff_t>(tail.size()), got.end()), tail);
}

TEST_F(ZcodeImport, FreshAccountGetsEightTokensAndZcodeTheEightProviders) {
    sign_in();
    // Trailing slashes on the stored base URL must not leak into requests or the file. The
    // expected base URL below is the relay's own URL plus "/v1".
    store->lock()->base_url = relay.base_url() + "//";
    run("import-api");

    // The expected order is: the group check, a token listing, one create per group (8), a second
    // listing to learn the new ids, one batch key request, and one model list per group (8).
    std::vector<std::string> want_calls = {"GET /api/user/self/groups", "GET /api/token/"};
    for (int i = 0; i < 8; ++i) want_calls.push_back("POST /api/token/");
    want_calls.push_back("GET /api/token/");
    want_calls.push_back("POST /api/token/batch/keys");
    for (int i = 0; i < 8; ++i) want_calls.push_back("GET /v1/models");
    EXPECT_EQ(calls(), want_calls);
    const auto requests = relay.requests();
    // requests[2] is the first create. Every token is unlimited, never expires and has no model,
    // IP or group-retry limits.
    EXPECT_EQ(requests[2].body,
              R"({"name":"O丨Gemini-1","group":"O丨Gemini-1","expired_time":-1,"remain_quota":0,"unlimited_quota":true,)"
              R"("model_limits_enabled":false,"model_limits":"","allow_ips":"","cross_group_retry":false})");
    const auto keys = server_keys();
    // requests[12] is the first model list, after 1 + 1 + 8 + 1 + 1 earlier requests. It
    // authenticates with the created key plus the "sk-" prefix.
    EXPECT_EQ(requests[12].header("Authorization"), "Bearer sk-" + keys.at("O丨Gemini-1"));

    std::vector<std::string> want = {"launcher-operation true", "step import-api running", "log 正在准备八个分组的 API…"};
    for (std::string_view name : zcode::zcode_route_groups) {
        const std::string n(name);
        want.push_back("log " + n + "：已读取 " + (n == "O丨Gemini-1" ? "2" : "1") + " 个模型");
    }
    for (const char* tail : {"import-complete", "step import-api success", "status 导入完成，请在 ZCode 内选择对应分组和模型。",
                             "toast 八个分组已配置到 ZCode", "log 供应商与模型已写入 ZCode。", "launcher-operation false"})
        want.push_back(tail);
    EXPECT_EQ(messages(), want);

    // The summary counts what was written, "grok-4.7" added to the Grok groups included.
    const Json& summary = sent[11]["groups"];
    ASSERT_EQ(summary.size(), 8u);
    EXPECT_EQ(summary[0].dump(), R"({"name":"O丨Gemini-1","count":2})");
    EXPECT_EQ(summary[5].dump(), R"({"name":"R丨Grok-4","count":2})");
    EXPECT_EQ(summary[4].dump(), R"({"name":"R丨Grok-3","count":1})");

    const Json doc = Json::parse(read_file(config_file()));
    const Json& rules = doc["config"]["providerConfigRules"]["providerRules"];
    ASSERT_EQ(rules.size(), 8u);
    for (const auto& rule : rules) {
        const std::string name = rule["providerName"];
        SCOPED_TRACE(name);
        EXPECT_EQ(rule["config"]["access"]["apiKey"], "sk-" + keys.at(name));
        EXPECT_EQ(rule["config"]["api"]["baseUrl"], relay.base_url() + "/v1");
    }
    // Trimming, deduplication and dropping empty and non-string ids turn the seeded five entries
    // into these two.
    EXPECT_EQ(rules[0]["config"]["modelOrder"].dump(), R"(["gemini-4-argon","own-model"])");
    EXPECT_EQ(rules[7]["config"]["modelOrder"].dump(), R"(["grok-4.6","grok-4.7"])");

    // Again, as "reset-api-profiles": nothing is created, the same file comes out, the old one
    // is backed up.
    const std::string first = read_file(config_file());
    // Taken before the reset so the test can show that the relay's tokens are unchanged by it.
    const Json tokens_before = relay.state()["tokens"];
    relay.clear_requests();
    run("reset-api-profiles");
    const auto again = calls();
    EXPECT_EQ(std::count(again.begin(), again.end(), "POST /api/token/"), 0);
    // Tokens that exist are never updated: a user's own limits on them stay.
    EXPECT_EQ(std::count_if(again.begin(), again.end(), [](const std::string& c) { return c.rfind("PUT ", 0) == 0; }), 0);
    EXPECT_EQ(relay.state()["tokens"], tokens_before);
    // The reset must produce byte-identical content, and the one backup must hold the previous
    // file.
    EXPECT_EQ(read_file(config_file()), first);
    const auto got = messages();
    EXPECT_NE(std::find(got.begin(), got.end(), "toast 八个分组已清除并重新导入"), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), "log 正在准备八个分组的 API…"), got.end());
    std::size_t backups = 0;
    for (const auto& e : fs::directory_iterator(config_file().parent_path()))
        if (e.path().extension() == ".bak") {
            ++backups;
            EXPECT_EQ(read_file(e.path()), first);
        }
    EXPECT_EQ(backups, 1u);
}

TEST_F(ZcodeImport, RefusalsBeforeAnyTokenIsCreated) {
    sign_in();
    {
        SCOPED_TRACE("groups missing");
        Json groups = all_groups();
        // The message lists the missing groups in a fixed order, not in the order they were erased
        // here.
        groups.erase("P丨国产模型-3");
        groups.erase("R丨Grok-3");
        // fail() is also used to give a canned successful answer, here a 200 with a reduced group
        // table.
        relay.fail("GET", "/api/user/self/groups", 200, Json{{"success", true}, {"data", groups}}.dump());
        run("import-api");
        expect_failure(messages(), failure_tail("账号无法使用以下中转站分组，请确认分组已开通：R丨Grok-3、P丨国产模型-3"));
        EXPECT_EQ(calls(), std::vector<std::string>{"GET /api/user/self/groups"});
    }
    {
        SCOPED_TRACE("a token of the same name bound to another group");
        // A token with a group's name but bound to another group stops the import after the
        // listing, before any create.
        relay.seed(Json::parse(R"({"tokens":[{"username":"alice","name":"O丨Gemini-2","group":"default"}]})"));
        relay.clear_requests();
        run("import-api");
        expect_failure(messages(), failure_tail("已有同名令牌的分组或状态不匹配，请在中转站确认：O丨Gemini-2"));
        EXPECT_EQ(calls(), (std::vector<std::string>{"GET /api/user/self/groups", "GET /api/token/"}));
    }
    {
        SCOPED_TRACE("a token of the same name that is not enabled");
        relay.clear_requests();
        // Here the name and group match but the status is 2. Only the status 1 used elsewhere is
        // accepted.
        relay.fail("GET", "/api/token/", 200,
                   R"({"success":true,"data":{"items":[{"id":5,"name":"O丨Gemini-2","group":"O丨Gemini-2","status":2}],"total":1}})");
        run("import-api");
        expect_failure(messages(), failure_tail("已有同名令牌的分组或状态不匹配，请在中转站确认：O丨Gemini-2"));
        EXPECT_EQ(calls(), (std::vector<std::string>{"GET /api/user/self/groups", "GET /api/token/"}));
    }
    EXPECT_FALSE(fs::exists(config_file()));

    SCOPED_TRACE("signed out");
    // When signed out, the operation fails before sending any request.
    account::account_logout(*store->lock());
    relay.clear_requests();
    run("reset-api-profiles");
    expect_failure(messages(), failure_tail("请先登录。"));
    EXPECT_TRUE(calls().empty());
}

bool is_key_request(const std::string& call) {
    // Matches single-key requests of the form "POST /api/token/<id>/key". "POST
    // /api/token/batch/keys" ends in "keys" and is not matched. The size check guards the substr.
    return call.rfind("POST /api/token/", 0) == 0 && call.size() > 4 && call.substr(call.size() - 4) == "/key";
}

TEST_F(ZcodeImport, KeysMissingFromTheBatchAreAskedForOneByOne) {
    sign_in();
    relay.fail("POST", "/api/token/batch/keys", 500, R"({"success":false,"message":"boom"})");
    run("import-api");
    const auto c = calls();

    // When the batch fails, each of the 8 keys is fetched on its own, and the batch's error text
    // never reaches the page.
    EXPECT_EQ(std::count_if(c.begin(), c.end(), is_key_request), 8);
    ASSERT_TRUE(fs::exists(config_file()));
    for (const auto& m : sent) EXPECT_EQ(m.dump().find("boom"), std::string::npos) << "a failed batch is not reported";

    // A batch answer that leaves one key out: only that one is asked for alone. Keys that come
    // with the prefix and keys that come without it end up the same in ZCode's file.
    relay.clear_requests();
    const auto tokens = relay.state()["tokens"];
    Json keys = Json::object();
    for (const auto& t : tokens) {
        const std::string key = t["key"];
        // In this batch answer O丨Gemini-1 already carries "sk-", P丨国产模型 is left out, and the rest
        // are bare. Exactly one single request must follow.
        if (t["name"] == "O丨Gemini-1") keys[std::to_string(t["id"].get<std::int64_t>())] = "sk-" + key;
        else if (t["name"] != "P丨国产模型") keys[std::to_string(t["id"].get<std::int64_t>())] = key;
    }
    relay.fail("POST", "/api/token/batch/keys", 200, Json{{"success", true}, {"data", {{"keys", keys}}}}.dump());
    run("import-api");
    const auto second = calls();
    EXPECT_EQ(std::count_if(second.begin(), second.end(), is_key_request), 1);
    EXPECT_EQ(messages().back(), "launcher-operation false");
    EXPECT_EQ(messages()[messages().size() - 2], "log 供应商与模型已写入 ZCode。");
    const auto keys_by_name = server_keys();
    for (const auto& rule : Json::parse(read_file(config_file()))["config"]["providerConfigRules"]["providerRules"])
        EXPECT_EQ(rule["config"]["access"]["apiKey"], "sk-" + keys_by_name.at(rule["providerName"].get<std::string>()));
}

// The shapes in which relays hand out ids and keys: ids as text, key tables keyed by anything
// whose entries carry the id, keys under `value`, and single-key answers whose data is the key
// itself. Each is read without an extra request.
TEST_F(ZcodeImport, KeyAnswersAndIdsInEveryShapeTheRelayUses) {
    sign_in();
    const auto& groups = zcode::zcode_route_groups;
    auto key_of = [](std::size_t i) { return "zkey" + std::to_string(i); };
    // The token ids are 17 to 24, one per group. The batch body below must list them as numbers
    // even when the listing gave them as text.
    auto id_of = [](std::size_t i) { return static_cast<std::int64_t>(17 + i); };
    struct Case {
        const char* name;
        bool ids_as_text;
        std::function<Json()> batch;  // the batch answer's data; null: the batch request fails
        // The number of single-key requests the case must cause: 0 when the batch answer is
        // complete, 8 when it fails.
        int single_requests;
    };
    const std::vector<Case> cases = {
        {"ids as text, a table keyed by anything whose entry carries the id", true,
         [&] {
             Json table = Json::object();
             for (std::size_t i = 0; i < groups.size(); ++i)
                 table["t" + std::to_string(i)] = Json{{"id", std::to_string(id_of(i))}, {"key", key_of(i)}};
             return Json{{"keys", table}};
         },
         0},
        {"an array with the key under value", false,
         [&] {
             Json list = Json::array();
             for (std::size_t i = 0; i < groups.size(); ++i) list.push_back(Json{{"id", id_of(i)}, {"value", key_of(i)}});
             return Json{{"keys", list}};
         },
         0},
        {"the table under value, keyed by group name", false,
         [&] {
             Json table = Json::object();
             for (std::size_t i = 0; i < groups.size(); ++i) table[std::string(groups[i])] = key_of(i);
             return Json{{"value", table}};
         },
         0},
        {"single-key answers whose data is the bare key", true, nullptr, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relay.clear_requests();
        Json items = Json::array();
        for (std::size_t i = 0; i < groups.size(); ++i)
            items.push_back(Json{{"id", c.ids_as_text ? Json(std::to_string(id_of(i))) : Json(id_of(i))},
                                 {"name", std::string(groups[i])}, {"group", std::string(groups[i])}, {"status", 1}});
        // The 2 matches the two token listings an import makes, one before and one after creating
        // tokens.
        relay.fail("GET", "/api/token/", 200,
                   Json{{"success", true}, {"data", {{"items", items}, {"total", items.size()}}}}.dump(), 2);
        if (c.batch) {
            relay.fail("POST", "/api/token/batch/keys", 200, Json{{"success", true}, {"data", c.batch()}}.dump());
        } else {
            relay.fail("POST", "/api/token/batch/keys", 500, R"({"success":false,"message":"down"})");
            for (std::size_t i = 0; i < groups.size(); ++i)
                relay.fail("POST", "/api/token/" + std::to_string(id_of(i)) + "/key", 200,
                           Json{{"success", true}, {"data", key_of(i)}}.dump());
        }
        // One answer per group's model list, 8 in all.
        relay.fail("GET", "/v1/models", 200, R"({"data":[{"id":"m1"}]})", 8);
        run("import-api");
        EXPECT_EQ(messages()[messages().size() - 2], "log 供应商与模型已写入 ZCode。") << testing::PrintToString(messages());

        const auto requests = relay.requests();
        const auto batch = std::find_if(requests.begin(), requests.end(),
                                        [](const auto& r) { return r.path == "/api/token/batch/keys"; });
        ASSERT_NE(batch, requests.end());
        EXPECT_EQ(batch->body, R"({"ids":[17,18,19,20,21,22,23,24]})");
        const auto c2 = calls();
        EXPECT_EQ(std::count_if(c2.begin(), c2.end(), is_key_request), c.single_requests);
        std::vector<std::string> bearers;
        // The model lists must be asked for in group order, each with its own key plus the "sk-"
        // prefix. This shows every answer shape was mapped to the right group.
        for (const auto& r : requests)
            if (r.path == "/v1/models") bearers.push_back(r.header("Authorization").value_or(""));
        std::vector<std::string> want;
        for (std::size_t i = 0; i < groups.size(); ++i) want.push_back("Bearer sk-" + key_of(i));
        EXPECT_EQ(bearers, want);
        const auto rules = Json::parse(read_file(config_file()))["config"]["providerConfigRules"]["providerRules"];
        ASSERT_EQ(rules.size(), groups.size());
        for (const auto& rule : rules) {
            const auto at = std::find(groups.begin(), groups.end(), rule["providerName"].get<std::string>());
            ASSERT_NE(at, groups.end());
            EXPECT_EQ(rule["config"]["access"]["apiKey"], "sk-" + key_of(static_cast<std::size_t>(at - groups.begin())));
        }
    }
}

// Each failure names the first group asked, O丨Gemini-1, or gives a format message, and no provider
// file is written. A 302 is reported as such even though its Location points at a working
// endpoint.
TEST_F(ZcodeImport, ModelListFailuresNameTheGroupAndLeaveTheFile) {
    sign_in();
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { relay.fail("GET", "/v1/models", 404, "nope"); }, "O丨Gemini-1 模型列表读取失败（HTTP 404），未写入 ZCode。"},
        {[&] { relay.fail("GET", "/v1/models", 200, "not json"); }, "模型列表格式异常，未写入 ZCode。"},
        {[&] { relay.fail("GET", "/v1/models", 200, R"([{"id":"glm-5.3"}])"); }, "O丨Gemini-1 没有返回可用模型，未写入 ZCode。"},
        {[&] {
             relay.fail("GET", "/v1/models", 302, "", 1, "text/plain", {{"Location", relay.base_url() + "/v1/models"}});
         },
         "O丨Gemini-1 模型列表读取失败（HTTP 302），未写入 ZCode。"},
    };
    for (const auto& [prepare, error] : cases) {
        SCOPED_TRACE(error);
        prepare();
        run("import-api");
        expect_failure(messages(), failure_tail(error));
        EXPECT_FALSE(fs::exists(config_file()));
    }
}

TEST(ZcodeKeys, KeyTextsBecomeRouteKeys) {
    // zcode_route_key trims the text. A key that already starts with "sk-" or "SK-" is kept, and
    // any other key gets "sk-" added.
    const std::vector<std::pair<std::string, std::string>> good = {
        {"sk-abc", "sk-abc"},
        {"SK-ABC", "SK-ABC"},      // the prefix in capitals is kept as written
        {"  abc\n", "sk-abc"},     // plain letters get the prefix
        {"skabc", "sk-skabc"},     // a key that only begins with the letters is a whole key
    };
    for (const auto& [text, key] : good) {
        auto got = zcode::zcode_route_key(text);
        ASSERT_TRUE(got) << text;
        EXPECT_EQ(*got, key) << text;
    }
    // Empty or blank text, a bare prefix, or a prefix in mixed case with nothing after it is
    // refused, always with the same message.
    for (const char* missing : {"", "  ", " sk- ", "SK", "Sk-"}) {
        auto got = zcode::zcode_route_key(missing);
        ASSERT_FALSE(got) << missing;
        EXPECT_EQ(got.error(), "未能获取完整 API 密钥，未写入 ZCode。");
    }
    // Model ids are taken only from a top-level "data" array. They are trimmed, and duplicates,
    // empty or non-string ids and entries without an id are dropped, in first-seen order. A
    // top-level array gives none.
    EXPECT_EQ(zcode::zcode_model_ids(Json::parse(R"({"data":[{"id":" a "},{"id":"a"},{"id":""},{"id":3},{"id":"b"},{}]})")),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(zcode::zcode_model_ids(Json::parse(R"([{"id":"a"}])")).empty());
}

}  // namespace
