// The import of the eight Codex routes and the reading of a route's models, against the fake relay
// server over real HTTP. The server listens on 127.0.0.2: route addresses on loopback hosts are
// refused.
#include "codex/route_import.hpp"

#include <gtest/gtest.h>

#include "account/operations.hpp"
#include "account/store.hpp"
#include "codex/route_models.hpp"
#include "codex/vault.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "fake_relay.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using core::Json;
using testsupport::read_file;

// The error expected whenever fewer than eight usable keys come back. Several failure cases
// compare against it, and one case checks that an error differs from it.
constexpr const char* kIncomplete = "没有拿到完整的 8 个 API 密钥，未保存令牌。";

testsupport::FakeRelay::Options on_second_loopback() {
    testsupport::FakeRelay::Options o;
    o.host = "127.0.0.2";
    return o;
}

// The token body the relay must receive for one route row, with the existing id last when given.
std::string expected_body(const codex::RouteRow& row, std::optional<std::int64_t> id) {
    // Built as literal text so the comparison also fixes the field order. With id 42 the body ends
    // in ,"cross_group_retry":false,"id":42}, and without an id it ends after false}.
    std::string body = std::string(R"({"name":")") + row.token_name +
                       R"(","expired_time":-1,"remain_quota":0,"unlimited_quota":true,)"
                       R"("model_limits_enabled":false,"model_limits":"","allow_ips":"","group":")" +
                       row.group + R"(","cross_group_retry":false)";
    if (id) body += ",\"id\":" + std::to_string(*id);
    return body + "}";
}

class RouteImportTest : public ::testing::Test {
protected:
    // Each test starts from a seeded relay and the default vault state.
    RouteImportTest() {
        seed();
        vault.state = codex::default_vault_state();
    }

    void seed() {
        // Seeds one user, and a model list keyed by the group name used in the route-model tests.
        relay.seed(Json::parse(R"({"users":[{"username":"alice","password":"secret123"}],
            "models":{"K丨GPT-kesp-1":["gpt-5.5","gpt-6.1-sol"],"*":["fake-model-1"]}})"));
    }

    // Requests made by the login are cleared, so calls() and requests() afterwards see only what
    // the import sends.
    void sign_in() {
        auto acct = store.lock();
        auto in = account::account_login(*acct, client, relay.base_url(), "alice", "secret123");
        ASSERT_TRUE(in) << in.error();
        relay.clear_requests();
    }

    // sent is cleared first, so texts_of and the index checks on sent only see the messages of
    // this import run.
    core::Status import(bool reset) {
        sent.clear();
        codex::RouteImportContext ctx{store, vault, client, [this](const Json& m) { sent.push_back(m); }};
        return codex::import_api_routes(ctx, reset);
    }

    // Each request becomes "METHOD path" in arrival order, e.g. "POST /api/token/".
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        for (const auto& r : relay.requests()) out.push_back(r.method + " " + r.path);
        return out;
    }

    // The server's tokens by name: id and real key.
    std::map<std::string, std::pair<std::int64_t, std::string>> server_tokens() {
        std::map<std::string, std::pair<std::int64_t, std::string>> out;
        const auto state = relay.state();
        // Keys the server's tokens by name so lookups follow route names, not server order.
        for (const auto& t : state["tokens"])
            out[t["name"].get<std::string>()] = {t["id"].get<std::int64_t>(), t["key"].get<std::string>()};
        return out;
    }

    // Collects the given member of every message of one type, in the order the messages were
    // emitted.
    std::vector<std::string> texts_of(const std::string& type, const std::string& member) {
        std::vector<std::string> out;
        for (const auto& m : sent)
            if (m["type"] == type) out.push_back(m[member].get<std::string>());
        return out;
    }

    // Every relay route of the vault matches the server: row order, address, key with prefix.
    void expect_relay_routes(const std::vector<codex::Profile>& profiles) {
        const auto tokens = server_tokens();
        ASSERT_EQ(profiles.size(), 8u);
        for (std::size_t i = 0; i < 8; ++i) {
            const auto& row = codex::codex_route_table()[i];
            const auto& p = profiles[i];
            SCOPED_TRACE(row.token_name);
            EXPECT_EQ(p.id, codex::profile_id("account", row.token_name));
            EXPECT_EQ(p.name, row.token_name);
            EXPECT_EQ(p.source_id, row.token_name);
            EXPECT_EQ(p.source, "Brisant");
            EXPECT_EQ(p.endpoint_url, relay.base_url() + "/v1");
            EXPECT_EQ(p.api_key, "sk-" + tokens.at(row.token_name).second);
        }
    }

    // The saved vault file under the temp app-data root, read back as text.
    std::string stored_vault() { return read_file(data / "codex/keychain/token-vault-v2"); }

    testsupport::TempDir data;
    // Members are initialised in declaration order, so data must stay declared before root, which
    // uses data.path().
    testsupport::ScopedEnv root{"MORVEL_TEST_APPDATA", data.path().string()};
    testsupport::FakeRelay relay{on_second_loopback()};
    // Requests made through this client time out after ten seconds.
    core::HttpClient client{core::HttpClientOptions{std::chrono::seconds(10)}};
    account::AccountStore store;
    codex::SharedVault vault;
    std::vector<Json> sent;
};

TEST_F(RouteImportTest, FreshAccountGetsEightCreatedTokensAndRoutes) {
    sign_in();
    // With the trailing "/" the routes must still come out as base_url() + "/v1", with no doubled
    // slash.
    store.lock()->base_url = relay.base_url() + "/";  // a trailing "/" does not reach the routes
    auto st = import(false);
    ASSERT_TRUE(st.ok()) << st.error();

    // The expected calls are one listing, eight creations, a second listing, and one batch key
    // request: eleven in all.
    std::vector<std::string> want_calls = {"GET /api/token/"};
    for (int i = 0; i < 8; ++i) want_calls.push_back("POST /api/token/");
    want_calls.push_back("GET /api/token/");
    want_calls.push_back("POST /api/token/batch/keys");
    EXPECT_EQ(calls(), want_calls);

    const auto requests = relay.requests();
    const auto tokens = server_tokens();
    std::string ids;
    for (std::size_t i = 0; i < 8; ++i) {
        const auto& row = codex::codex_route_table()[i];
        // requests[0] is the first listing, so the creations sit at indexes 1 to 8 in table order
        // and carry no id.
        EXPECT_EQ(requests[1 + i].body, expected_body(row, std::nullopt));
        ids += (i ? "," : "") + std::to_string(tokens.at(row.token_name).first);
    }
    // The batch body lists the server ids in table order, e.g. {"ids":[1,2,3,4,5,6,7,8]} if the
    // server numbered them that way.
    EXPECT_EQ(requests.back().body, R"({"ids":[)" + ids + "]}");

    expect_relay_routes(vault.state.profiles);
    // After a fresh import the first route is both the current route and the last API route.
    EXPECT_EQ(vault.state.current_profile_id, vault.state.profiles[0].id);
    EXPECT_EQ(vault.state.last_api_profile_id, vault.state.profiles[0].id);
    // The file on disk must match a serialisation of the in-memory state exactly.
    EXPECT_EQ(stored_vault(), codex::serialize_vault_state(vault.state));

    // The expected messages are three opening ones, eight logs and five closing ones: sixteen in
    // all. That places "routes" at index 11, which the checks below use.
    std::vector<std::string> types;
    for (const auto& m : sent) types.push_back(m["type"]);
    std::vector<std::string> want_types = {"step", "progress", "status"};
    for (int i = 0; i < 8; ++i) want_types.push_back("log");
    want_types.insert(want_types.end(), {"routes", "progress", "step", "status", "toast"});
    EXPECT_EQ(types, want_types);
    // The dump is compared as text, so the member order and every value of the first progress
    // message are fixed.
    EXPECT_EQ(sent[1].dump(), R"({"type":"progress","label":"导入 API","percent":10,"meta":"读取账号令牌…",)"
                              R"("indeterminate":true,"done":false,"error":false})");
    EXPECT_EQ(texts_of("log", "message").front(), "GPT-KESP-1:created");
    EXPECT_EQ(texts_of("log", "message").back(), "GPT-ZARN-4:created");
    EXPECT_EQ(texts_of("status", "text"), (std::vector<std::string>{"正在导入 API…", "导入完成"}));
    EXPECT_EQ(texts_of("progress", "label").back(), "导入 API 完成");
    EXPECT_EQ(texts_of("toast", "message"), (std::vector<std::string>{"API 已通过 macOS 钥匙串加密保存"}));
    EXPECT_EQ(sent[11]["routes"].size(), 8u);
    EXPECT_EQ(sent[11]["current"], "GPT-KESP-1");
}

TEST_F(RouteImportTest, ReimportUpdatesTokensAndReplacesRoutesInPlace) {
    sign_in();
    ASSERT_TRUE(import(false).ok());
    // Two profiles from another source now surround the relay routes, and every relay key is made
    // stale, to check that routes are replaced in place and keys refreshed.
    codex::Profile cc1{"profile-cc1", "Mine", "CC Switch", "Mine", "https://mine.example/v1", "m", "high", "sk-a"};
    codex::Profile cc2 = cc1;
    cc2.id = "profile-cc2";
    auto& v = vault.state;
    for (auto& p : v.profiles) p.api_key = "sk-stale";
    v.profiles.insert(v.profiles.begin(), cc1);
    v.profiles.push_back(cc2);
    // With cc1 inserted at the front, index 3 holds the third table route.
    v.current_profile_id = v.profiles[3].id;  // GPT-KESP-3
    relay.clear_requests();

    ASSERT_TRUE(import(false).ok());
    const auto tokens = server_tokens();
    const auto requests = relay.requests();
    // The eight updates sit at indexes 1 to 8, with one request before them and two after.
    ASSERT_EQ(requests.size(), 11u);
    for (std::size_t i = 0; i < 8; ++i) {
        const auto& row = codex::codex_route_table()[i];
        EXPECT_EQ(requests[1 + i].method, "PUT");
        // On re-import each body ends with the server id of the token with that name.
        EXPECT_EQ(requests[1 + i].body, expected_body(row, tokens.at(row.token_name).first));
    }
    auto logs = texts_of("log", "message");
    ASSERT_EQ(logs.size(), 8u);
    // ":updated" is eight characters long, so this checks the ending of each log line.
    for (const auto& line : logs) EXPECT_EQ(line.substr(line.size() - 8), ":updated") << line;

    // cc1, the eight routes, then cc2: the other-source profiles keep their places.
    ASSERT_EQ(v.profiles.size(), 10u);
    EXPECT_EQ(v.profiles.front(), cc1);
    EXPECT_EQ(v.profiles.back(), cc2);
    expect_relay_routes({v.profiles.begin() + 1, v.profiles.end() - 1});
    EXPECT_EQ(v.current_profile_id, codex::profile_id("account", "GPT-KESP-3"));

    // Reset: only the eight remain; the current route survives because its name is among them.
    ASSERT_TRUE(import(true).ok());
    // After a reset only the eight relay routes remain, in table order.
    expect_relay_routes(v.profiles);
    EXPECT_EQ(v.current_profile_id, codex::profile_id("account", "GPT-KESP-3"));
    // A reset run uses its own toast, status and progress texts.
    EXPECT_EQ(texts_of("toast", "message"), (std::vector<std::string>{"已重新导入 8 条 API"}));
    EXPECT_EQ(texts_of("status", "text"), (std::vector<std::string>{"正在重建 API…", "重建完成"}));
    EXPECT_EQ(texts_of("progress", "label"), (std::vector<std::string>{"重建 API", "API 重建完成"}));
    EXPECT_EQ(stored_vault(), codex::serialize_vault_state(v));

    // Official mode keeps its empty current route; the last API route is still set.
    v.official_mode = true;
    // With official mode on and both ids cleared, the import leaves the current route empty but
    // sets the last API route to the first route.
    v.current_profile_id.clear();
    v.last_api_profile_id.clear();
    ASSERT_TRUE(import(false).ok());
    EXPECT_EQ(v.current_profile_id, "");
    EXPECT_EQ(v.last_api_profile_id, codex::profile_id("account", "GPT-KESP-1"));
}

// The relay's keys are random letters and digits without the prefix; those that happen to begin
// with the two prefix letters are whole keys too, on the first import and on every re-import.
TEST_F(RouteImportTest, KeysThatBeginWithThePrefixLettersAreKeptWhole) {
    // Each key is padded to 48 characters from its start text. For row 0, size 2 gives 'a'+(14%26)
    // = 'o', size 3 gives 'v' and size 4 gives 'c', so it begins "skovc".
    Json tokens = Json::array();
    const char* starts[] = {"sk", "sksk", "skk", "sK", "SK", "s", "k", "ab"};
    for (std::size_t i = 0; i < 8; ++i) {
        const auto& row = codex::codex_route_table()[i];
        std::string key = starts[i];
        while (key.size() < 48) key += static_cast<char>('a' + (key.size() * 7 + i) % 26);
        tokens.push_back({{"username", "alice"}, {"name", row.token_name}, {"group", row.group}, {"key", key}});
    }
    // The eight tokens exist on the relay with these keys before the sign-in.
    relay.seed(Json{{"tokens", tokens}});
    sign_in();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(import(false).ok());
        expect_relay_routes(vault.state.profiles);
        // Row 0's key starts with "sk", so a stored key of "sk-sk…" shows the prefix was added in
        // front rather than taken as already there. This holds on both rounds.
        EXPECT_EQ(vault.state.profiles[0].api_key.substr(0, 5), "sk-sk");
    }
    // The key works where it is used: the relay knows it.
    core::HttpRequest models{"GET", relay.base_url() + "/v1/models",
                             {{"Authorization", "Bearer " + vault.state.profiles[1].api_key}}, {}};
    // profiles[1]'s key began with "sksk" on the server. A 200 here shows the relay accepts the
    // key exactly as stored in the vault.
    auto answer = client.send(models);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->status, 200);
}

TEST_F(RouteImportTest, FailedBatchKeyRequestFallsBackToOneRequestPerToken) {
    sign_in();
    // Makes the batch key endpoint answer 500 with this body.
    relay.fail("POST", "/api/token/batch/keys", 500, R"({"success":false,"message":"busy"})");
    auto st = import(false);
    ASSERT_TRUE(st.ok()) << st.error();

    const auto tokens = server_tokens();
    std::vector<std::string> key_calls;
    for (const auto& c : calls())
        if (c.size() > 4 && c.compare(c.size() - 4, 4, "/key") == 0) key_calls.push_back(c);
    std::vector<std::string> want;
    for (const auto& row : codex::codex_route_table())
        want.push_back("POST /api/token/" + std::to_string(tokens.at(row.token_name).first) + "/key");
    EXPECT_EQ(key_calls, want);
    expect_relay_routes(vault.state.profiles);

    auto logs = texts_of("log", "message");
    // Nine logs: eight for the tokens, plus one fallback line whose text goes beyond its prefix.
    ASSERT_EQ(logs.size(), 9u);
    EXPECT_EQ(logs.back().rfind("batch-keys-fallback:", 0), 0u) << logs.back();
    EXPECT_GT(logs.back().size(), std::string("batch-keys-fallback:").size());
}

TEST_F(RouteImportTest, FailuresKeepTheVaultAndReportTheirText) {
    struct Case {
        const char* name;
        bool signed_in;
        std::function<void(testsupport::FakeRelay&)> arrange;
        std::string error;  // empty: the request's own error text (checked not to be the others)
    };
    // Builds an arrange step that makes the batch endpoint answer 200 with success and the given
    // keys object.
    auto batch_answer = [](const char* keys) {
        return [keys](testsupport::FakeRelay& r) {
            r.fail("POST", "/api/token/batch/keys", 200,
                   std::string(R"({"success":true,"message":"","data":{"keys":)") + keys + "}}");
        };
    };
    const std::vector<Case> cases = {
        {"signed out", false, [](testsupport::FakeRelay&) {}, "请先登录。"},
        {"one key missing", true,
         batch_answer(R"({"1":"a1","2":"a2","3":"a3","4":"a4","5":"a5","6":"a6","7":"a7"})"), kIncomplete},
        {"a key that is only the prefix", true,
         batch_answer(R"({"1":"a1","2":"a2","3":"sk-","4":"a4","5":"a5","6":"a6","7":"a7","8":"a8"})"),
         kIncomplete},
        {"token missing after creation", true,
         [](testsupport::FakeRelay& r) {
             // Creation answers success but with no data, and the import reports the first table
             // row as not found.
             r.fail("POST", "/api/token/", 200, R"({"success":true,"message":"","data":null})");
         },
         "创建后未找到令牌：GPT-KESP-1"},
        {"single key fetch failing after the batch failed", true,
         [](testsupport::FakeRelay& r) {
             r.fail("POST", "/api/token/batch/keys", 500, R"({"success":false,"message":"busy"})");
             // The batch fails first. Then the single fetch for /api/token/3/key fails too, and
             // that request's own error must come through.
             r.fail("POST", "/api/token/3/key", 500, R"({"success":false,"message":"busy"})");
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh relay and a vault holding one other-source profile. The
        // vault is saved first, so the file can be compared after the failed run.
        relay.reset();
        seed();
        vault.state = codex::default_vault_state();
        vault.state.profiles = {codex::Profile{"profile-cc1", "Mine", "CC Switch", "Mine",
                                               "https://mine.example/v1", "m", "high", "sk-a"}};
        ASSERT_TRUE(codex::save_vault_state(vault.state).ok());
        const std::string before = stored_vault();
        if (c.signed_in) {
            sign_in();
        } else {
            // Signed out, the import must fail before making any request, as checked below.
            account::account_logout(*store.lock());
        }
        c.arrange(relay);

        auto st = import(false);
        ASSERT_FALSE(st.ok());
        if (c.error.empty()) {
            EXPECT_FALSE(st.error().empty());
            EXPECT_NE(st.error(), kIncomplete);
        } else {
            EXPECT_EQ(st.error(), c.error);
        }
        if (!c.signed_in) {
            EXPECT_TRUE(relay.requests().empty());
        }
        // A failure leaves both the saved file and the in-memory profiles as they were.
        EXPECT_EQ(stored_vault(), before);
        ASSERT_EQ(vault.state.profiles.size(), 1u);
        EXPECT_EQ(vault.state.profiles[0].id, "profile-cc1");

        // The last two messages are always the failed progress and the error step. No log or toast
        // is emitted.
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent[sent.size() - 2].dump(),
                  R"({"type":"progress","label":"导入 API 失败","percent":100,"meta":"请确认登录后重试",)"
                  R"("indeterminate":false,"done":true,"error":true})");
        EXPECT_EQ(sent.back().dump(), R"({"type":"step","id":"import-api","state":"error"})");
        EXPECT_TRUE(texts_of("log", "message").empty());
        EXPECT_TRUE(texts_of("toast", "message").empty());
    }
}

TEST_F(RouteImportTest, ListedTokenWithATextIdIsUpdatedWithIdZero) {
    sign_in();
    // The listing gives the token id as the text "5". The request checks below expect the update
    // to be sent with id 0.
    relay.fail("GET", "/api/token/", 200,
               R"({"success":true,"message":"","data":{"page":1,"page_size":100,"total":1,)"
               R"("items":[{"id":"5","name":"GPT-KESP-1"}]}})");
    auto st = import(false);
    ASSERT_FALSE(st.ok());  // the fake relay knows no token 0
    const auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].body, expected_body(codex::codex_route_table()[0], 0));
}

TEST_F(RouteImportTest, RouteModelsAreReadWithTheRouteKeyAndActivateTheRoute) {
    sign_in();
    ASSERT_TRUE(import(false).ok());
    const codex::Profile route = vault.state.profiles[0];  // group K丨GPT-kesp-1
    relay.clear_requests();

    // The fetch uses the route's own key as a bearer token and makes exactly one request, to
    // /v1/models.
    auto models = codex::fetch_route_models(route);
    ASSERT_TRUE(models.ok()) << models.error();
    EXPECT_EQ(*models, (std::vector<std::string>{"gpt-5.5", "gpt-6.1-sol"}));
    auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/models");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + route.api_key);

    // The fetched route becomes current in Codex's files.
    auto refreshed = codex::refresh_route_models(route);
    // refresh_route_models returns an optional profile, and activating it writes the relay address
    // and a model into Codex's config.toml.
    ASSERT_TRUE(refreshed.ok() && refreshed->has_value());
    ASSERT_TRUE(codex::activate_profile(vault.state, **refreshed).ok());
    const std::string config = read_file(vault.state.codex_home / "config.toml");
    EXPECT_NE(config.find("base_url = \"" + relay.base_url() + "/v1\""), std::string::npos) << config;
    EXPECT_NE(config.find("model = \"gpt-6.1-sol\""), std::string::npos) << config;
    // With no route given, the refresh succeeds and returns nothing.
    auto none = codex::refresh_route_models(std::nullopt);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
}

TEST_F(RouteImportTest, RouteModelFailuresHaveTheirTexts) {
    sign_in();
    ASSERT_TRUE(import(false).ok());
    const codex::Profile good = vault.state.profiles[0];
    struct Case {
        const char* name;
        // Each case may set a relay failure, and returns the profile to fetch.
        std::function<codex::Profile(testsupport::FakeRelay&)> arrange;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"unknown key",
         [&](testsupport::FakeRelay&) {
             auto p = good;
             p.api_key = "sk-unknown";
             return p;
         },
         "当前 API 分组的模型列表读取失败（HTTP 401）。"},
        {"redirect not followed",
         [&](testsupport::FakeRelay& r) {
             // A single 302 answer pointing elsewhere. The loop's check below confirms nothing
             // requested /other/models.
             r.fail("GET", "/v1/models", 302, "", 1, "text/plain",
                    {{"Location", r.base_url() + "/other/models"}});
             return good;
         },
         "当前 API 分组的模型列表读取失败（HTTP 302）。"},
        {"body not JSON",
         [&](testsupport::FakeRelay& r) {
             r.fail("GET", "/v1/models", 200, "<html>", 1, "text/html");
             return good;
         },
         "当前 API 分组返回的模型列表格式有误。"},
        {"no usable model",
         [&](testsupport::FakeRelay& r) {
             // A blank id and a null id both count as unusable, so the list is empty.
             r.fail("GET", "/v1/models", 200, R"({"data":[{"id":" "},{"id":null}]})");
             return good;
         },
         "当前 API 分组未返回可用模型，请确认分组已开通。"},
        {"nothing listening",
         [&](testsupport::FakeRelay&) {
             auto p = good;
             p.endpoint_url = "http://127.0.0.2:" + std::to_string(testsupport::free_port("127.0.0.2")) + "/v1";
             return p;
         },
         "无法读取当前 API 分组的模型列表，请检查网络后重试。"},
        {"loopback route",
         [&](testsupport::FakeRelay&) {
             auto p = good;
             p.endpoint_url = "http://127.0.0.1:1/v1";
             return p;
         },
         "API 请求地址无效或需要本地路由。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Requests are cleared per case, so the redirect check sees only this case's requests.
        relay.clear_requests();
        const codex::Profile p = c.arrange(relay);
        auto models = codex::fetch_route_models(p);
        ASSERT_FALSE(models.ok());
        EXPECT_EQ(models.error(), c.error);
        for (const auto& r : relay.requests()) EXPECT_NE(r.path, "/other/models") << "redirect followed";
    }
}

TEST_F(RouteImportTest, SlowModelAnswerTimesOutWithItsText) {
    sign_in();
    ASSERT_TRUE(import(false).ok());
    // Sets a single 200 answer delayed by 12000 ms through the fake's control endpoint.
    relay.control("POST", "/__fake/fail",
                  Json{{"method", "GET"}, {"path", "/v1/models"}, {"status", 200},
                       {"body", R"({"data":[{"id":"late"}]})"}, {"count", 1}, {"delay_ms", 12000}});
    const auto started = std::chrono::steady_clock::now();
    auto models = codex::fetch_route_models(vault.state.profiles[0]);
    ASSERT_FALSE(models.ok());
    EXPECT_EQ(models.error(), "读取当前 API 分组的模型列表超时，请检查网络后重试。");
    // The fetch must give up in under eleven seconds, before the delayed answer arrives.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(11));
}

}  // namespace
