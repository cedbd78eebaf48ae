// The owner of long-lived threads: stop cancels and joins within its bound.
#include "core/owned_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

using namespace std::chrono_literals;

namespace {

// A thread body that runs until cancelled (or, ignoring cancels, until released by the test).
struct Blocker {
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
    bool released = false;
    void run(bool honour_cancel) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released || (honour_cancel && cancelled); });
    }
    void set(bool Blocker::*flag) {
        std::lock_guard lock(mutex);
        this->*flag = true;
        changed.notify_all();
    }
};

TEST(OwnedThreads, StopCancelsAndJoinsAndGivesUpOnlyAfterItsBound) {
    auto polite = std::make_shared<Blocker>();
    auto stubborn = std::make_shared<Blocker>();
    {
        core::OwnedThreads threads;
        for (int i = 0; i < 3; ++i)
            threads.start([polite] { polite->run(true); }, [polite] { polite->set(&Blocker::cancelled); });
        EXPECT_EQ(threads.running(), 3u);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(threads.stop(5s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_EQ(threads.running(), 0u);

        threads.start([stubborn] { stubborn->run(false); }, [stubborn] { stubborn->set(&Blocker::cancelled); });
        const auto again = std::chrono::steady_clock::now();
        EXPECT_FALSE(threads.stop(200ms));
        EXPECT_GE(std::chrono::steady_clock::now() - again, 200ms);
    }
    // The thread left running still ends on its own, without its owner.
    stubborn->set(&Blocker::released);
}

}  // namespace
