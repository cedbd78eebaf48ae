// What the Codex entry gives the shell's life cycle: every new balance goes into Codex's attached
// page, and quitting closes the DevTools session.
#include "app/codex_module.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/shell.hpp"
#include "codex/app_state.hpp"
#include "codex/cdp_channel.hpp"
#include "codex/cdp_session.hpp"
#include "codex/page_monitor.hpp"
#include "core/runtime.hpp"
#include "fake_host.hpp"
#include "modkit/quit_gate.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

TEST(CodexModule, ForwardsTheBalanceIntoTheAttachedPageAndClosesTheSessionBeforeTheExit) {
    testsupport::TempDir data;
    testsupport::ScopedEnv test_mode("MORVEL_TEST_APPDATA", data.path().string());
    apptest::FakeHost host;
    app::Shell shell(host, "codex");
    auto dispatcher = app::codex_module_entry().setup(shell, data / "codex");
    ASSERT_TRUE(dispatcher.ok()) << dispatcher.error();
    auto state = app::codex_app_state();
    ASSERT_TRUE(state && dispatcher->forward_balance && dispatcher->before_exit);

    Json balance;
    balance["type"] = "balance";
    balance["balanceText"] = "$12.5";
    // Not attached: nothing to push into, nothing to wait for.
    dispatcher->forward_balance(balance);

    // An attached session whose page answers every evaluation with true, as the page's balance
    // widget does, and records the expressions.
    auto channel = codex::make_cdp_channel();
    codex::CdpSession session{channel.sender, codex::next_cdp_generation()};
    state->cdp_session.publish(session);
    std::vector<std::string> evaluated;
    std::atomic<bool> page_closed{false};
    std::thread page([&] {
        while (auto command = channel.receiver->receive()) {
            if (auto* call = std::get_if<codex::CdpCall>(&*command)) {
                evaluated.push_back(call->params.value("expression", ""));
                Json result;
                result["result"]["type"] = "boolean";
                result["result"]["value"] = true;
                call->reply->set_value(result);
            } else if (auto* close = std::get_if<codex::CdpClose>(&*command)) {
                channel.receiver->close();
                close->done->set_value();
                page_closed = true;
                return;
            }
        }
    });
    session = {};

    dispatcher->forward_balance(balance);
    dispatcher->before_exit();
    EXPECT_TRUE(testsupport::wait_until([&] { return page_closed.load(); }, 10s)) << "the session was not closed";
    channel.receiver->close();  // ends the page's loop either way
    page.join();
    ASSERT_EQ(evaluated.size(), 1u);
    EXPECT_EQ(evaluated[0], codex::balance_expression(balance));
    EXPECT_FALSE(state->cdp_session.current().has_value());
    EXPECT_TRUE(channel.receiver->closed());

    modkit::unregister_busy_check("codex");
    core::stop_runtime();
}

}  // namespace
