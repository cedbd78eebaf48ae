// An owner of long-lived threads (sessions that run for as long as their peer stays): each is
// started with a way to cancel it, and stop() cancels them all and joins them within a bound, so
// none is still running when the process ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace core {

class OwnedThreads {
public:
    OwnedThreads() = default;
    OwnedThreads(const OwnedThreads&) = delete;
    OwnedThreads& operator=(const OwnedThreads&) = delete;
    ~OwnedThreads() { stop(std::chrono::seconds(5)); }

    // Runs `body` on a thread of its own; `cancel` (any thread) makes it end soon. Threads that
    // have ended are joined here.
    void start(std::function<void()> body, std::function<void()> cancel);

    // Cancels every running thread and joins each that ends within `bound`; whether all ended.
    // One that does not is left to end on its own (detached), so quitting never hangs on it.
    bool stop(std::chrono::milliseconds bound);

    std::size_t running() const;

private:
    struct Entry {
        std::thread thread;
        std::function<void()> cancel;
        bool done = false;
    };
    void reap_locked();

    // Shared with the threads, so one left running past stop() never touches a destroyed owner.
    struct Shared {
        std::mutex mutex;
        std::condition_variable ended;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::list<std::shared_ptr<Entry>> entries_;  // guarded by shared_->mutex
};

}  // namespace core
