// The program's asynchronous runtime: a pool of worker threads for command tasks and blocking
// work (files, processes, HTTP), timers on that pool, and a way to hand work back to the UI
// thread's main loop. The UI thread never waits for the pool.
#pragma once

#include <chrono>
#include <functional>

namespace core {

using Task = std::function<void()>;

// Runs `task` on a pool thread. The pool is created on first use; its size does not limit how
// many tasks may be queued.
void spawn(Task task);

// Runs `task` on a pool thread once `delay` has passed, without holding a thread while waiting.
void spawn_after(std::chrono::milliseconds delay, Task task);

// Hands `task` to the UI thread's main loop. The platform layer installs the poster when the
// main loop exists; tasks posted before that wait for it, in order, and never run on a pool
// thread. The poster must only queue the task (it is called under the runtime's lock).
void post_to_main(Task task);
void set_main_poster(std::function<void(Task)> poster);

// Blocks the calling pool thread for `delay` (only for tasks that must keep their place in a
// sequence; prefer spawn_after).
void sleep_for(std::chrono::milliseconds delay);

// Waits for the queued pool work to finish and stops the pool (tests).
void shutdown_runtime();

// Stops the pool at once: work not yet started (timers included) is dropped, and the call waits
// only for the tasks already running (each bounded by its own time-outs). Nothing of the pool
// outlives the call, so a process can end by returning from main. The next spawn starts a new
// pool.
void stop_runtime();

}  // namespace core
