// The page bridge's answers for every path, with the shared account signed in on the fake relay
// and a small fixture of Codex's conversation files.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/operations.hpp"
#include "codex/page_bridge.hpp"
#include "core/json.hpp"
#include "core/timefmt.hpp"
#include "harness.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using core::Json;
using injecttest::RelayAccount;

// A whole thread id. The delete tests use it as the rollout file's suffix and as the first id in
// the session index.
constexpr const char* kThread = "0193ab12-3456-7def-8abc-def012345678";

// Keys in the Json's own iteration order, so checks on the result also fix the order in which the
// bridge builds its answers.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// Each test gets a temporary conversation home, an account on the fake relay, and a bridge that
// shares the account's state.
class BridgePaths : public ::testing::Test {
protected:
    // The extra seed adds two log entries for alice on the relay. The first has a quota and
    // snake_case token fields. The second has no quota, a camelCase prompt count and a model that
    // is a number, not text.
    BridgePaths()
        : account(Json{{"logs", Json::array({{{"username", "alice"},
                                               {"created_at", 1000},
                                               {"quota", 250000},
                                               {"prompt_tokens", 1200},
                                               {"completion_tokens", 300},
                                               {"model_name", "model-a"}},
                                              {{"username", "alice"},
                                               {"created_at", 5000},
                                               {"promptTokens", 1000000},
                                               {"model", 7}}})}}) {
        // The bridge and the account share one state object, so signing in through the account is
        // what the bridge sees.
        bridge.state = account.state;
        // The conversation files are read from and deleted under this temporary directory.
        account.state->codex_home = home.path();
    }
    // Runs one bridge path directly; the answer is the JSON object the page would receive.
    Json ask(const std::string& path, const Json& payload = Json::object()) {
        return codex::bridge_result(bridge, path, payload);
    }

    // Declared before the account so it exists when the constructor body takes its path.
    testsupport::TempDir home;
    RelayAccount account;
    codex::PageBridge bridge;
};

TEST_F(BridgePaths, BalanceRefreshesAtMostOncePerTwoSeconds) {
    account.sign_in();
    // Zeroing the last refresh time makes the first ask refresh, even though sign_in has just
    // refreshed.
    account.state->account->lock()->last_refresh_ms = 0;
    // From here on the relay counts only the requests the asks cause.
    account.relay.clear_requests();

    // Last refresh at 0, so this ask refreshes the balance.
    Json first = ask("/balance/get");
    testsupport::sleep_ms(std::chrono::milliseconds(500));
    // 500 ms later is inside the two-second window, so this ask answers from the stored balance
    // without a request.
    Json second = ask("/balance/get");
    EXPECT_EQ(account.requests_of("/api/user/self").size(), 1u);
    // The answer is the account's balance payload with "ok" added at the end.
    Json expected = account::balance_payload(*account.state->account->lock());
    expected["ok"] = true;
    EXPECT_EQ(first.dump(), expected.dump());
    EXPECT_EQ(second.dump(), expected.dump());
    // alice's quota of 6250000 shows as $12.5, which is 500000 quota per dollar.
    EXPECT_EQ(first["balanceText"], "$12.5");

    // 2000 ms after the last refresh the next request refreshes again; a failed refresh still
    // answers with the stored balance.
    account.state->account->lock()->last_refresh_ms = core::now_unix_ms() - 2000;
    // From now on the relay answers the balance call with a 500 error.
    account.relay.fail("GET", "/api/user/self", 500, R"({"success":false,"message":"boom"})");
    // The last refresh was exactly 2000 ms ago, so this ask tries again and the relay records a
    // second request.
    Json third = ask("/balance/get");
    EXPECT_EQ(account.requests_of("/api/user/self").size(), 2u);
    // The failed refresh leaves the stored payload, so the answer matches the earlier one.
    EXPECT_EQ(third.dump(), expected.dump());
}

// No sign_in, so the bridge has no session to ask the relay with.
TEST_F(BridgePaths, BalanceWhileSignedOutAsksNothing) {
    Json r = ask("/balance/get");
    EXPECT_TRUE(account.relay.requests().empty());
    EXPECT_EQ(r["loggedIn"], false);
    EXPECT_EQ(r["balanceText"], "$--");
    EXPECT_EQ(r["ok"], true);
    // Signed out, "ok" still comes after the payload's own keys.
    EXPECT_EQ(keys_of(r).back(), "ok");
}

// observedAt 1000999 ms is second 1000. The log query spans 180 s before to 30 s after, which is
// 820 to 1030, and picks the entry created at 1000.
TEST_F(BridgePaths, UsageFromTheLogEntryOfTheQueryWindow) {
    account.sign_in();
    account.relay.clear_requests();
    // The page's counts and model here are replaced by those of the log entry that is found.
    Json r = ask("/usage/resolve", {{"observedAt", 1000999}, {"inputTokens", 5}, {"outputTokens", 6}, {"model", "x"}});

    auto logs = account.requests_of("/api/log/self");
    ASSERT_EQ(logs.size(), 1u);
    // The query asks for page 1 with 50 entries of type 2, with the window bounds in seconds.
    EXPECT_EQ(logs[0].target, "/api/log/self?type=2&p=1&page_size=50&start_timestamp=820&end_timestamp=1030");
    EXPECT_EQ(account.requests_of("/api/user/self").size(), 1u);  // the balance is refreshed too

    // With a signed-in account, "ok" comes first and the log entry's fields come last.
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"ok", "costReady", "costText", "costQuota", "balanceText",
                                                     "usedText", "quota", "usedQuota", "username", "loggedIn",
                                                     "inputTokens", "outputTokens", "totalTokens", "model", "logId"}));
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["costReady"], true);
    // The entry's quota of 250000 at 500000 per dollar gives $0.5.
    EXPECT_EQ(r["costText"], "$0.5");
    EXPECT_EQ(r["costQuota"], 250000.0);
    EXPECT_EQ(r["balanceText"], "$12.5");
    EXPECT_EQ(r["usedText"], "$0.5");
    // Numbers come back as doubles, so the expected values are written as doubles.
    EXPECT_EQ(r["quota"], 6250000.0);
    EXPECT_EQ(r["username"], "alice");
    EXPECT_EQ(r["inputTokens"], 1200.0);
    EXPECT_EQ(r["outputTokens"], 300.0);
    EXPECT_EQ(r["totalTokens"], 1500.0);
    EXPECT_EQ(r["model"], "model-a");
    // The entry's position in the relay log, as text.
    EXPECT_EQ(r["logId"], "1");
}

// Without a quota on the entry, costReady is false and the cost text is an estimate from the token
// counts.
TEST_F(BridgePaths, UsageEstimateWithoutAQuota) {
    account.sign_in();
    struct Case {
        Json payload;
        const char* query;  // start and end of the log query
        const char* cost;
        double input;
        Json model;
        const char* log_id;
    };
    // At the expected rates, 1000000 input tokens give $2.5 and 100000 output tokens add $1. Zero
    // tokens give the pending text instead of an estimate.
    const Case cases[] = {
        // No entry in the window: the page's counts give the estimate.
        {{{"observedAt", 90000}, {"inputTokens", 1000000}, {"outputTokens", 0}, {"model", "m-x"}}, "0&end_timestamp=120",
         "约 $2.5", 1000000, "m-x", ""},
        {{{"observedAt", 90000.5}, {"inputTokens", 0}, {"outputTokens", 0}}, "0&end_timestamp=120", "结算中…", 0, "", ""},
        // An entry without quota: its own token counts, and its model even when that is no text.
        {{{"observedAt", 5000000}, {"inputTokens", 3}, {"outputTokens", 100000}, {"model", "m-y"}},
         "4820&end_timestamp=5030", "约 $3.5", 1000000, "", "2"},
    };
    // Requests are cleared per case, so each case must cause exactly one log query.
    for (const auto& c : cases) {
        account.relay.clear_requests();
        Json r = ask("/usage/resolve", c.payload);
        auto logs = account.requests_of("/api/log/self");
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].target, std::string("/api/log/self?type=2&p=1&page_size=50&start_timestamp=") + c.query);
        EXPECT_EQ(r["costReady"], false) << c.payload.dump();
        // -1 stands for "no quota known" in the answer.
        EXPECT_EQ(r["costQuota"], -1.0);
        EXPECT_EQ(r["costText"], c.cost) << c.payload.dump();
        EXPECT_EQ(r["inputTokens"], c.input);
        EXPECT_EQ(r["model"], c.model);
        EXPECT_EQ(r["logId"], c.log_id);
    }
}

TEST_F(BridgePaths, UsageFailuresAndSignedOut) {
    // Signed out, the answer is a short fixed object and no log or balance request is made.
    EXPECT_EQ(ask("/usage/resolve", {{"observedAt", 1}}).dump(),
              R"({"ok":true,"costReady":false,"costText":"需登录","balanceText":"未登录","loggedIn":false})");
    EXPECT_TRUE(account.relay.requests().empty());

    account.sign_in();
    // A failed log query only loses the entry.
    account.relay.fail("GET", "/api/log/self", 500, "{}");
    // No entry is found, so the 400000 input tokens are estimated at $1.
    Json r = ask("/usage/resolve", {{"observedAt", 1000999}, {"inputTokens", 400000}});
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["costText"], "约 $1");
    // A failed balance refresh fails the request with its text.
    account.relay.fail("GET", "/api/user/self", 503, R"({"success":false,"message":"系统维护中"})");
    // A failed balance refresh turns the whole answer into an error, even though the log query
    // could still run.
    EXPECT_EQ(ask("/usage/resolve", {{"observedAt", 1000999}}).dump(), R"({"ok":false,"error":"系统维护中"})");
}

TEST_F(BridgePaths, ContextAndThreadDeletion) {
    // The rollout file sits in a year subdirectory; the lookup finds it by thread id alone.
    fs::path session = home / (std::string("sessions/2025/rollout-") + kThread + ".jsonl");
    fs::create_directories(session.parent_path());
    // One JSON line whose usage totals are the values /context/get reports.
    testsupport::write_file(session, R"({"usage":{"total_tokens":42,"model_context_window":1000}})" "\n");
    // The index holds the thread and one other id; only the thread's line may be removed.
    testsupport::write_file(home / "session_index.jsonl", std::string("{\"id\":\"") + kThread + "\"}\n{\"id\":\"other\"}\n");

    EXPECT_EQ(ask("/context/get", {{"threadId", kThread}}).dump(),
              std::string(R"({"ok":true,"available":true,"threadId":")") + kThread +
                  R"(","usedTokens":42,"contextWindow":1000})");
    // A non-text thread id is reported back as an empty string.
    EXPECT_EQ(ask("/context/get", {{"threadId", 5}})["threadId"], "");

    // Nothing usable, or not a whole thread id: refused before any file is touched.
    for (const Json& id : {Json("xyz"), Json(42), Json("0193ab12"), Json()}) {
        Json payload = id.is_null() ? Json::object() : Json{{"threadId", id}};
        EXPECT_EQ(ask("/thread/delete", payload).dump(), R"({"ok":false,"error":"thread_missing"})") << id.dump();
    }
    // None of the refused deletions touched the rollout file.
    EXPECT_TRUE(fs::exists(session));

    // Two things are removed: the rollout file and the thread's line in the index. Extra payload
    // keys such as title are ignored.
    EXPECT_EQ(ask("/thread/delete", {{"threadId", kThread}, {"title", "t"}}).dump(), R"({"ok":true,"removed":2})");
    EXPECT_FALSE(fs::exists(session));
    EXPECT_EQ(testsupport::read_file(home / "session_index.jsonl"), "{\"id\":\"other\"}\n");
    // Deleting again finds nothing, so "ok" is false with a count of 0 rather than an error.
    EXPECT_EQ(ask("/thread/delete", {{"threadId", kThread}}).dump(), R"({"ok":false,"removed":0})");

    // A failure names the file and why.
    fs::remove(home / "session_index.jsonl");
    // A directory in place of the index file makes the delete fail while reading or writing it.
    fs::create_directories(home / "session_index.jsonl");
    Json failed = ask("/thread/delete", {{"threadId", kThread}});
    EXPECT_EQ(failed["ok"], false);
    // The error text contains the file name and a reason.
    EXPECT_NE(failed["error"].get<std::string>().find("session_index.jsonl：这是一个文件夹，不是文件。"), std::string::npos)
        << failed.dump();
}

TEST_F(BridgePaths, TopupAndUnsupportedPaths) {
    int opened = 0;
    bridge.open_topup = [&] {
        ++opened;
        return core::Status{};
    };
    EXPECT_EQ(ask("/launcher/topup").dump(), R"({"ok":true})");
    EXPECT_EQ(opened, 1);
    // The top-up's failure text becomes the answer's error.
    bridge.open_topup = [] { return core::Status(core::fail("界面不可用。")); };
    EXPECT_EQ(ask("/launcher/topup").dump(), R"({"ok":false,"error":"界面不可用。"})");

    // Paths must match exactly: case, leading slash and trailing slash all count.
    for (const char* path : {"/foo", "", "/balance/get/", "/BALANCE/GET", "balance/get"})
        EXPECT_EQ(ask(path).dump(), R"({"ok":false,"error":"unsupported_path"})") << path;
}

// The whole request as the session hands it over: parsing the binding call and the answer's
// evaluation in the calling context.
TEST_F(BridgePaths, RequestIsAnsweredInTheCallingContext) {
    // The session's reply does not matter; only the Runtime.evaluate call the bridge sends back is
    // checked.
    injecttest::ScriptedSession page([](const std::string&, const Json&) { return core::Result<Json>(Json::object()); });
    struct Case {
        Json params;
        const char* id;
        const char* result;
        Json context;
    };
    // Each case gives the binding parameters, the id expected back, the answer, and the context id
    // to evaluate in (null when absent).
    const Case cases[] = {
        {{{"name", "__codexLauncherBridge"}, {"payload", R"({"id":"7","path":"/foo","payload":{},"ts":1})"},
          {"executionContextId", 3}},
         "7", R"({"ok":false,"error":"unsupported_path"})", 3},
        {{{"payload", R"({"id":8,"path":"/launcher/topup"})"}}, "", R"({"ok":true})", nullptr},
        {{{"payload", "not json"}, {"executionContextId", 4}}, "", R"({"ok":false,"error":"unsupported_path"})", 4},
        {{{"payload", Json{{"id", "9"}, {"path", "/launcher/topup"}}}}, "", R"({"ok":false,"error":"unsupported_path"})",
         nullptr},
        {{{"payload", R"(["/launcher/topup"])"}}, "", R"({"ok":false,"error":"unsupported_path"})", nullptr},
        // A request nested to the readers' limit is read; one level more does not parse.
        {{{"payload", R"({"id":"10","path":"/launcher/topup","payload":)" +
                          testsupport::nested_arrays(core::kJsonMaxDepth - 1) + "}"}},
         "10", R"({"ok":true})", nullptr},
        {{{"payload", R"({"id":"11","path":"/launcher/topup","payload":)" +
                          testsupport::nested_arrays(core::kJsonMaxDepth) + "}"}},
         "", R"({"ok":false,"error":"unsupported_path"})", nullptr},
    };
    // Topup succeeds here, so the readable topup cases answer {"ok":true}.
    bridge.open_topup = [] { return core::Status{}; };
    for (const auto& c : cases) {
        std::size_t before = page.calls().size();
        // Each request causes exactly one call on the page session: the answer's evaluation.
        codex::handle_bridge_request(bridge, page.session(), c.params);
        auto calls = page.calls();
        ASSERT_EQ(calls.size(), before + 1);
        const auto& call = calls.back();
        EXPECT_EQ(call.method, "Runtime.evaluate");
        EXPECT_EQ(keys_of(call.params), (std::vector<std::string>{"expression", "contextId", "returnByValue"}));
        EXPECT_EQ(call.params["contextId"], c.context);
        EXPECT_EQ(call.params["returnByValue"], true);
        // The expression must be exactly what bridge_answer_expression builds for this id and
        // result.
        EXPECT_EQ(call.params["expression"], codex::bridge_answer_expression(Json(c.id), Json::parse(c.result)))
            << c.params.dump();
    }
}

}  // namespace
