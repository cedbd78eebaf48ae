// The watch channel behind account_updates: only real changes wake subscribers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "account/store.hpp"
#include "core/json.hpp"
#include "core/watch.hpp"

namespace {

using namespace std::chrono_literals;
using core::Json;

// Publishing the same value again, even with keys reordered, returns false and neither wakes
// waiters nor calls subscribers, so one real change moves the version by exactly one.
TEST(Watch, EqualPublishesWakeOnce) {
    account::AccountUpdates channel{Json(nullptr)};
    std::atomic<int> callbacks{0};
    channel.subscribe([&](const Json&, std::uint64_t) { ++callbacks; });
    const auto start = channel.current().version;

    std::atomic<int> wakeups{0};
    std::thread waiter([&] {
        auto seen = start;
        // Each wait returns the snapshot newer than the version seen, or nothing at the deadline;
        // the waiter exits once 500 ms pass without a change.
        while (auto snap = channel.wait_newer(seen, std::chrono::steady_clock::now() + 500ms)) {
            ++wakeups;
            seen = snap->version;
        }
    });
    Json message = {{"type", "balance"}, {"balanceText", "$1"}};
    EXPECT_TRUE(channel.publish(message));
    // The same content, with the keys in another order, is no change.
    EXPECT_FALSE(channel.publish(Json{{"balanceText", "$1"}, {"type", "balance"}}));
    EXPECT_FALSE(channel.publish(message));
    waiter.join();

    EXPECT_EQ(wakeups, 1);
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(channel.current().version, start + 1);
    EXPECT_EQ(channel.current().value, message);
}

TEST(Watch, WaitTimesOutWithoutChange) {
    core::Watch<int> channel{1};
    auto begin = std::chrono::steady_clock::now();
    // With no change the wait gives nothing, and only after the deadline has passed.
    EXPECT_FALSE(channel.wait_newer(channel.current().version, begin + 50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 50ms);
    EXPECT_FALSE(channel.publish(1));
}

TEST(Watch, CallbackThatPublishesSeesBothValuesInOrder) {
    core::Watch<int> channel{0};
    std::vector<int> seen;
    channel.subscribe([&](const int& v, std::uint64_t) {
        seen.push_back(v);
        // A publish from inside a callback still reaches the callback, after the value that
        // triggered it, and counts as the second version.
        if (v == 1) channel.publish(2);
    });
    channel.publish(1);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(channel.current().version, 2u);
}

TEST(Watch, UnsubscribedCallbackIsNotCalled) {
    core::Watch<int> channel{0};
    int calls = 0;
    auto id = channel.subscribe([&](const int&, std::uint64_t) { ++calls; });
    channel.publish(1);
    // The id from subscribe removes exactly that callback.
    channel.unsubscribe(id);
    channel.publish(2);
    EXPECT_EQ(calls, 1);
}

// Object members compare regardless of order but an extra null member counts, arrays compare by
// position, and a string never equals a number.
TEST(JsonValueEqual, ObjectsCompareByEntriesArraysByPosition) {
    account::JsonValueEqual eq;
    EXPECT_TRUE(eq(Json::parse(R"({"a":1,"b":{"c":[1,2]}})"), Json::parse(R"({"b":{"c":[1,2]},"a":1})")));
    EXPECT_FALSE(eq(Json::parse(R"({"a":1})"), Json::parse(R"({"a":1,"b":null})")));
    EXPECT_FALSE(eq(Json::parse("[1,2]"), Json::parse("[2,1]")));
    EXPECT_FALSE(eq(Json::parse(R"({"a":"1"})"), Json::parse(R"({"a":1})")));
}

}  // namespace
