// What later tests rely on of the fake relay server beyond the account requests: model lists by
// route key, the usage log with its time window, the groups, and its payment page crediting quota.
#include <gmock/gmock.h>

#include "account/operations.hpp"
#include "account/topup_payment.hpp"
#include "core/json.hpp"
#include "relay_fixture.hpp"

namespace {

using accounttest::Json;
using accounttest::RelayTest;

// Collects the "id" of each element of a model list in list order, so a whole answer is compared
// with one expected vector rather than element by element.
std::vector<std::string> ids_of(const Json& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m["id"]);
    return out;
}

TEST_F(RelayTest, FakeServesModelsByRouteKeyAndTheUsageLogWindow) {
    // The "vip" group has its own model list and "*" is the list for any other group; the two keys
    // are stored once with the "sk-" prefix and once without. Of the three log entries, two are
    // type 2.
    relay.seed(Json::parse(R"({"models":{"vip":["m-vip"],"*":["m-any"]},
        "tokens":[{"username":"alice","name":"r1","group":"vip","key":"sk-vipkey"},
                  {"username":"alice","name":"r2","group":"default","key":"defkey"}],
        "logs":[{"username":"alice","type":2,"created_at":1700000000,"quota":10},
                {"username":"alice","type":2,"created_at":1700001000,"quota":20},
                {"username":"alice","type":1,"created_at":1700000100,"quota":30}]})"));
    struct Case {
        const char* path;
        const char* key;
        long status;
        std::vector<std::string> models;
    };
    // A key matches its token with or without "sk-": "vipkey" finds "sk-vipkey" and "sk-defkey"
    // finds "defkey". The "default" group has no list of its own, so it gets the "*" one. A key no
    // token has gets 401.
    const Case cases[] = {
        {"/v1/models", "sk-vipkey", 200, {"m-vip"}},
        {"/models", "vipkey", 200, {"m-vip"}},
        {"/v1/models", "sk-defkey", 200, {"m-any"}},
        {"/v1/models", "sk-unknown", 401, {}},
    };
    for (const auto& c : cases) {
        core::HttpRequest req;
        req.url = relay.base_url() + c.path;
        req.headers = {{"Authorization", std::string("Bearer ") + c.key}};
        // Sent straight through the HTTP client rather than as an account request, so only the
        // bearer key identifies the caller.
        auto res = client.send(req);
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->status, c.status) << c.key;
        // Only a 200 answer carries a "data" list to compare.
        if (c.status == 200) {
            EXPECT_EQ(ids_of(Json::parse(res->body)["data"]), c.models) << c.key;
        }
    }

    sign_in();
    // The window keeps one entry. The type-2 entry at 1700000000 falls between start 1699999999
    // and end 1700000500. The one at 1700001000 is after the end, and the entry at 1700000100 is
    // type 1.
    auto log = account::account_get_data(
        state, client, "GET", "/api/log/self?type=2&p=1&page_size=50&start_timestamp=1699999999&end_timestamp=1700000500");
    ASSERT_TRUE(log) << log.error();
    ASSERT_EQ((*log)["items"].size(), 1u);
    EXPECT_EQ((*log)["items"][0]["quota"], 10);
    auto groups = account::account_get_data(state, client, "GET", "/api/user/self/groups");
    ASSERT_TRUE(groups) << groups.error();
    EXPECT_TRUE(groups->contains("default"));
}

TEST_F(RelayTest, FakePaymentPageCreditsTheOrder) {
    sign_in();
    // Asks for a payment of 3 by "wxpay"; the answer names the fake's payment page and the form
    // fields to post to it.
    auto pay = account::create_topup_payment(state, client, 3, "wxpay");
    ASSERT_TRUE(pay) << pay.error();
    std::string form;
    // Joins the fields as key=value pairs with "&" between them, each value form-encoded; every
    // field value is read as a text.
    for (const auto& [k, v] : pay->fields.items())
        form += (form.empty() ? "" : "&") + k + "=" + account::form_encode(v.get<std::string>());
    core::HttpRequest post;
    post.method = "POST";
    post.url = pay->url;
    post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    post.body = form;
    auto paid = client.send(post);
    ASSERT_TRUE(paid) << paid.error();
    EXPECT_EQ(paid->status, 200);
    ASSERT_TRUE(account::refresh_balance(state, client));
    // The signed-in user starts at 6250000, shown as $12.5, so a unit of top-up is 500000 and
    // paying for 3 adds 1500000.
    EXPECT_EQ(state.quota, 6250000 + 3 * 500000);
    // An order is paid once.
    EXPECT_EQ(client.send(post)->status, 404);
}

// A request the fake cannot handle gets a 500 and the server keeps serving the next ones.
TEST_F(RelayTest, FakeSurvivesRequestsItCannotHandle) {
    // A status that is not a number makes the control request fail, which the fixture reports by
    // throwing.
    EXPECT_THROW(relay.control("POST", "/__fake/fail", {{"path", "/api/user/self"}, {"status", "bad"}}),
                 std::runtime_error);
    sign_in();
    core::HttpRequest huge;
    huge.method = "POST";
    // A token id too large for a 64-bit integer: the fake cannot handle it and must answer with a
    // 500 failure in its usual JSON shape.
    huge.url = relay.base_url() + "/api/token/99999999999999999999/key";
    huge.headers = {{"Authorization", "Bearer " + state.access_token}};
    auto answer = client.send(huge);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(Json::parse(answer->body)["success"], false);
    // After both failures an ordinary request still works and the seeded user is still there.
    EXPECT_TRUE(account::refresh_balance(state, client));
    EXPECT_EQ(relay.state()["users"][0]["username"], "alice");
}

}  // namespace
