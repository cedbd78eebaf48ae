/*
 * Schedules a repeating pass by having each run compute the next grid tick and spawn itself again
 * after the wait, with a shared PeriodicLoop carrying the period, the pass and the due time from
 * one run to the next.
 */
#include "core/periodic.hpp"

#include <memory>

#include "core/runtime.hpp"

namespace core {

SteadyTime next_periodic_tick(SteadyTime previous, std::chrono::milliseconds period, SteadyTime now) {
    SteadyTime due = previous + period;
    if (period.count() <= 0 || due >= now) return due;
    auto behind = now - due;
    // With previous 0, period 100 ms and now 350 ms, due is 100 ms and behind is 250 ms, which
    // rounds up to 3 missed ticks, so the next tick is 400 ms.
    auto missed = (behind + period - std::chrono::steady_clock::duration(1)) / period;  // rounded up
    return due + missed * period;
}

namespace {

struct PeriodicLoop : std::enable_shared_from_this<PeriodicLoop> {
    std::chrono::milliseconds period;
    std::function<bool()> pass;
    SteadyTime due;

    void run() {
        if (!pass()) return;
        SteadyTime now = std::chrono::steady_clock::now();
        due = next_periodic_tick(due, period, now);
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
        // Capturing self keeps the loop alive while no run is scheduled.
        auto self = shared_from_this();
        spawn_after(wait, [self] { self->run(); });
    }
};

}  // namespace

void run_periodic(std::chrono::milliseconds period, std::function<bool()> pass) {
    auto loop = std::make_shared<PeriodicLoop>();
    loop->period = period;
    loop->pass = std::move(pass);
    loop->due = std::chrono::steady_clock::now();
    spawn([loop] { loop->run(); });
}

}  // namespace core
