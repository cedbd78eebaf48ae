// The balance the shell sends after every action comes from the last published account state,
// so a click never waits for another module's exchange that holds the account's lock.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "account/operations.hpp"
#include "account/store.hpp"
#include "app/handle_action.hpp"
#include "app/shell.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "fake_host.hpp"
#include "fake_relay.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

TEST(BalanceBroadcast, AClickDoesNotWaitForASlowRefreshOfAnotherModule) {
    testsupport::TempDir data;
    testsupport::ScopedEnv test_root{"MORVEL_TEST_APPDATA", data.path().string()};
    testsupport::FakeRelay relay;
    relay.seed(Json::parse(R"({"users":[{"username":"alice","password":"secret123","email":"a@example.test",
        "display_name":"Alice","quota":6250000,"used_quota":61725}]})"));
    core::HttpClient client{core::HttpClientOptions{std::chrono::seconds(10)}};
    auto store = account::shared_account_store();
    {
        auto locked = store->lock();
        ASSERT_TRUE(account::account_login(*locked, client, relay.base_url(), "alice", "secret123"));
    }
    relay.clear_requests();

    // A refresh (as another module's balance loop runs it) whose answer takes 3 s, holding the lock.
    relay.control("POST", "/__fake/fail",
                  {{"path", "/api/user/self"}, {"status", 502}, {"body", "{}"}, {"delay_ms", 3000}});
    std::thread refresh([&] {
        auto locked = store->lock();
        (void)account::refresh_balance(*locked, client);
    });
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            for (const auto& r : relay.requests())
                if (r.path == "/api/user/self") return true;
            return false;
        },
        5s));

    apptest::FakeHost host;
    app::Shell shell(host, "codex");
    app::ModuleDispatcher codex;
    codex.module = "codex";
    codex.dispatch = [](const app::ActionCall&) { return core::Status{}; };
    shell.register_module(std::move(codex));

    Json payload;
    payload["action"] = "window-minimize";
    payload["sourceProfile"] = "codex";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(app::handle_action(shell, app::Caller{"main", "morvel://app/index.html?profile=codex"}, payload));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    refresh.join();

    // Every page got the signed-in balance, taken from the published state.
    core::shutdown_runtime();
    int balances = 0;
    for (const auto& e : host.events()) {
        auto d = apptest::decode_delivery(e.text);
        if (e.kind != "eval" || !d || d->message.value("type", "") != "balance") continue;
        ++balances;
        EXPECT_EQ(d->message["loggedIn"], true);
        EXPECT_EQ(d->message["username"], "alice");
    }
    EXPECT_EQ(balances, 3);
}
