// Periodic background passes on the runtime's pool, for the modules' balance loops: the first
// pass runs at once, later ones on a fixed grid; a pass that overruns skips the ticks it missed
// instead of making them up in a burst.
#pragma once

#include <chrono>
#include <functional>

namespace core {

using SteadyTime = std::chrono::steady_clock::time_point;

// The tick after `previous` on the grid previous + k * period: the first grid point that is not
// before `now` (k >= 1), so ticks that passed while a pass was running are skipped.
SteadyTime next_periodic_tick(SteadyTime previous, std::chrono::milliseconds period, SteadyTime now);

// Runs `pass` on a pool thread now and then at every following tick, one pass at a time, for as
// long as it returns true. No thread is held between passes.
void run_periodic(std::chrono::milliseconds period, std::function<bool()> pass);

}  // namespace core
