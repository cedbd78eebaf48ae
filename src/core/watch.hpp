// A watch channel: one current value with a version that advances on every real change.
// Subscribers either wait (with a deadline) for a version newer than the one they have seen,
// or register a callback. Publishing a value equal to the current one changes nothing and wakes
// nobody.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace core {

template <class T, class Equal = std::equal_to<T>>
class Watch {
public:
    using Callback = std::function<void(const T& value, std::uint64_t version)>;
    struct Snapshot {
        T value;
        std::uint64_t version;
    };

    explicit Watch(T initial = T{}, Equal equal = Equal{}) : value_(std::move(initial)), equal_(std::move(equal)) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    Snapshot current() const {
        std::lock_guard lock(mu_);
        return {value_, version_};
    }

    // Replaces the value when it differs from the current one and wakes every subscriber.
    // Returns whether it changed. Callbacks run on the publishing thread after the value lock is
    // released, one delivery at a time and never with an older version after a newer one; a
    // callback that publishes again has its change delivered when it returns.
    bool publish(T value) {
        {
            std::lock_guard lock(mu_);
            if (equal_(value_, value)) return false;
            value_ = std::move(value);
            ++version_;
        }
        changed_.notify_all();
        deliver();
        return true;
    }

    // Waits until the version is newer than `seen` or the deadline passes; returns the new
    // snapshot, or nothing on time-out.
    std::optional<Snapshot> wait_newer(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
        std::unique_lock lock(mu_);
        if (!changed_.wait_until(lock, deadline, [&] { return version_ > seen; })) return std::nullopt;
        return Snapshot{value_, version_};
    }

    // Calls `callback` after every later change. The id ends the subscription with unsubscribe;
    // a delivery already under way may still reach it once.
    std::uint64_t subscribe(Callback callback) {
        std::lock_guard lock(mu_);
        auto id = ++next_id_;
        callbacks_.emplace(id, std::make_shared<Callback>(std::move(callback)));
        return id;
    }
    void unsubscribe(std::uint64_t id) {
        std::lock_guard lock(mu_);
        callbacks_.erase(id);
    }

private:
    void deliver() {
        // A callback that publishes must not re-enter: the outer loop below picks up its change.
        thread_local std::vector<const void*> delivering;
        if (std::find(delivering.begin(), delivering.end(), this) != delivering.end()) return;
        std::lock_guard delivery(delivery_mu_);
        delivering.push_back(this);
        struct Unmark {
            const void* self;
            ~Unmark() { delivering.erase(std::find(delivering.begin(), delivering.end(), self)); }
        } unmark{this};
        for (;;) {
            std::optional<T> value;
            std::uint64_t version = 0;
            std::vector<std::shared_ptr<Callback>> targets;
            {
                std::lock_guard lock(mu_);
                if (version_ <= delivered_) break;
                delivered_ = version = version_;
                value = value_;
                for (const auto& entry : callbacks_) targets.push_back(entry.second);
            }
            for (const auto& cb : targets) (*cb)(*value, version);
        }
    }

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    T value_;
    Equal equal_;
    std::uint64_t version_ = 0;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, std::shared_ptr<Callback>> callbacks_;
    std::mutex delivery_mu_;
    std::uint64_t delivered_ = 0;
};

}  // namespace core
