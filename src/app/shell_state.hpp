// The shell's own record: which module page is visible, the reveal counter, the self-test's
// readiness list and the flags of the quit sequence and of a pending top-up hand-over.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace app {

struct ShellState {
    explicit ShellState(std::string initial) : profile(std::move(initial)) {}

    std::mutex profile_mutex;
    std::string profile;  // the visible module, under profile_mutex
    std::atomic<std::uint64_t> reveal_generation{0};
    std::mutex smoke_ready_mutex;
    std::vector<std::string> smoke_ready;  // under smoke_ready_mutex
    std::atomic<bool> exit_requested{false};
    std::atomic<bool> smoke_started{false};
    std::atomic<bool> codex_page_ready{false};
    std::atomic<bool> topup_pending{false};

    std::string visible_module() {
        std::lock_guard lock(profile_mutex);
        return profile;
    }
};

}  // namespace app
