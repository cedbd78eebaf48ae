/*
 * Runs each body on a thread of its own and tracks it through an Entry that the owner's list and
 * the thread both hold. The thread sets done under the shared mutex and notifies ended. start
 * reaps finished entries, and stop cancels, waits, then joins or detaches. The mutex and condition
 * variable sit in a shared_ptr that the thread lambda also holds, so a detached thread can still
 * use them after the owner is gone.
 */
#include "core/owned_threads.hpp"

#include <vector>

namespace core {

void OwnedThreads::start(std::function<void()> body, std::function<void()> cancel) {
    auto entry = std::make_shared<Entry>();
    entry->cancel = std::move(cancel);
    std::lock_guard lock(shared_->mutex);
    reap_locked();
    entries_.push_back(entry);
    // The thread starts while the lock is held, so it cannot set done before its entry is in the
    // list.
    entry->thread = std::thread([shared = shared_, entry, body = std::move(body)] {
        body();
        std::lock_guard done_lock(shared->mutex);
        entry->done = true;
        shared->ended.notify_all();
    });
}

void OwnedThreads::reap_locked() {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if ((*it)->done) {
            // The body has returned; only the thread's exit remains, which join waits for.
            if ((*it)->thread.joinable()) (*it)->thread.join();
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

bool OwnedThreads::stop(std::chrono::milliseconds bound) {
    std::vector<std::function<void()>> cancels;
    {
        std::lock_guard lock(shared_->mutex);
        for (const auto& e : entries_)
            if (!e->done && e->cancel) cancels.push_back(e->cancel);
    }
    // The cancels run without the lock, so a cancel that waits on a thread cannot block that
    // thread's done update.
    for (const auto& cancel : cancels) cancel();

    std::unique_lock lock(shared_->mutex);
    const bool all = shared_->ended.wait_for(lock, bound, [&] {
        for (const auto& e : entries_)
            if (!e->done) return false;
        return true;
    });
    for (auto& e : entries_) {
        if (!e->thread.joinable()) continue;
        if (e->done) {
            e->thread.join();
        } else {
            e->thread.detach();
        }
    }
    entries_.clear();
    return all;
}

std::size_t OwnedThreads::running() const {
    std::lock_guard lock(shared_->mutex);
    std::size_t n = 0;
    for (const auto& e : entries_)
        if (!e->done) ++n;
    return n;
}

}  // namespace core
