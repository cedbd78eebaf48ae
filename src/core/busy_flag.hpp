// A module's busy flag for long operations: taken with a compare-and-swap so that exactly one
// caller wins, and released on every path by the guard that took it.
#pragma once

#include <atomic>
#include <optional>

namespace core {

class BusyGuard {
public:
    // Takes the flag when it is free; nothing when another operation holds it.
    static std::optional<BusyGuard> try_take(std::atomic<bool>& flag) {
        bool expected = false;
        if (!flag.compare_exchange_strong(expected, true)) return std::nullopt;
        return BusyGuard(flag);
    }

    BusyGuard(BusyGuard&& other) noexcept : flag_(other.flag_) { other.flag_ = nullptr; }
    BusyGuard& operator=(BusyGuard&&) = delete;
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;
    ~BusyGuard() { release(); }

    // Frees the flag now (for callers that must report after the release); later calls do nothing.
    void release() {
        if (flag_) flag_->store(false);
        flag_ = nullptr;
    }

private:
    explicit BusyGuard(std::atomic<bool>& flag) : flag_(&flag) {}
    std::atomic<bool>* flag_;
};

}  // namespace core
