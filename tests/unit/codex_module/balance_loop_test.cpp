#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "account/operations.hpp"
#include "codex/balance_loop.hpp"
#include "core/json.hpp"
#include "core/periodic.hpp"
#include "fake_relay.hpp"
#include "harness.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using codextest::Harness;
using core::Json;

TEST(PeriodicTick, MissedTicksAreSkippedNotMadeUp) {
    const Clock::time_point t0{};
    struct Case {
        std::chrono::milliseconds now;
        std::chrono::milliseconds next;
    };
    const Case cases[] = {
        {0ms, 15000ms},      // a quick pass waits for the next grid point
        {14999ms, 15000ms},
        {15000ms, 15000ms},  // exactly on time runs at once
        {15001ms, 30000ms},  // just late: the missed tick is dropped
        {44000ms, 45000ms},  // a pass of 44 s skips two ticks
        {45000ms, 45000ms},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core::next_periodic_tick(t0, 15000ms, t0 + c.now) - t0, c.next) << c.now.count();
}

TEST(PeriodicRunner, AnOverrunningPassIsFollowedByTheNextGridTick) {
    // The first pass runs at once, not after a period: with an hour's period it still comes.
    std::atomic<bool> first{false};
    core::run_periodic(std::chrono::hours(1), [&] {
        first = true;
        return false;
    });
    ASSERT_TRUE(testsupport::wait_until([&] { return first.load(); }, 30s));

    // Then a 100 ms grid whose first pass overruns it. The grid starts inside run_periodic, between
    // t0 and t1; a timer may fire late on a busy machine but never early, so each later pass starts
    // no sooner than the first grid point at or after the end of the pass before it.
    constexpr auto period = 100ms;
    std::mutex mutex;
    std::vector<Clock::duration> starts, ends;
    std::atomic<bool> finished{false};
    const auto t0 = Clock::now();
    core::run_periodic(period, [&] {
        std::lock_guard lock(mutex);
        starts.push_back(Clock::now() - t0);
        if (starts.size() == 1) std::this_thread::sleep_for(250ms);  // overruns two ticks
        ends.push_back(Clock::now() - t0);
        if (starts.size() < 3) return true;
        finished = true;
        return false;
    });
    const auto t1 = Clock::now() - t0;
    ASSERT_TRUE(testsupport::wait_until([&] { return finished.load(); }, 5s));
    std::lock_guard lock(mutex);
    ASSERT_EQ(starts.size(), 3u);
    // The lowest grid point (origin in [t0, t0 + t1]) that is not before `end`.
    auto grid_after = [&](Clock::duration end) -> Clock::duration {
        if (end <= t1) return Clock::duration::zero();
        return period * ((end - t1 + period - Clock::duration(1)) / period);
    };
    auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    // Not right after the overrun (a catch-up burst would start at 250, then again at once) but on
    // the grid: at 300, then 400 when nothing is late.
    EXPECT_GE(starts[1], grid_after(ends[0])) << ms(starts[1]) << " after an overrun to " << ms(ends[0]);
    EXPECT_GE(starts[2], grid_after(ends[1])) << ms(starts[2]) << " after a pass to " << ms(ends[1]);
    // Nor held back for whole periods: the next pass follows the overrun within the one period
    // that ends on the grid, plus what a busy machine adds to a timer (hundreds of milliseconds).
    EXPECT_LT(ms(starts[1] - ends[0]), 2000);
}

TEST(CodexBalanceLoop, RefreshesOnlyWhileSignedInAndLogsFailures) {
    testsupport::FakeRelay relay;
    relay.seed(Json::parse(R"({"users":[{"username":"alice","password":"secret123","quota":6250000}]})"));
    Harness h;
    codex::codex_balance_loop(h.app, h.state, 60ms);

    // Signed out: no request, no message.
    testsupport::sleep_ms(250ms);
    EXPECT_TRUE(relay.requests().empty());
    EXPECT_TRUE(h.messages().empty());

    {
        auto account = h.state->account->lock();
        ASSERT_TRUE(account::account_login(*account, h.state->client, relay.base_url(), "alice", "secret123"));
    }
    relay.clear_requests();
    ASSERT_TRUE(testsupport::wait_until([&] { return h.summary().size() >= 2; }, 5s));
    EXPECT_EQ(h.summary()[0], "balance");
    EXPECT_EQ(h.messages()[0]["balanceText"], "$12.5");
    EXPECT_EQ(relay.requests().front().path, "/api/user/self");

    // A failing pass logs and the loop goes on.
    relay.fail("GET", "/api/user/self", 502, "bad gateway", 1);
    h.clear();
    auto failed = [&] {
        for (const auto& line : h.summary())
            if (line.rfind("log/error:自动刷新余额失败：", 0) == 0) return true;
        return false;
    };
    ASSERT_TRUE(testsupport::wait_until(failed, 5s)) << ::testing::PrintToString(h.summary());
    ASSERT_TRUE(testsupport::wait_until([&] { return h.summary().back() == "balance"; }, 5s));
}

}  // namespace
