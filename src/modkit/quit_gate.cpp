/*
 * Keeps one process-wide list of busy checks behind a mutex. Registering replaces a module's check
 * in place or appends it, so the order follows each module's first registration. busy_module
 * copies the list under the lock and runs the checks outside it.
 */
#include "modkit/quit_gate.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace modkit {
namespace {

struct Entry {
    std::string module;
    std::shared_ptr<BusyCheck> check;
};

std::mutex g_mutex;
std::vector<Entry> g_checks;

}  // namespace

void register_busy_check(std::string_view module, BusyCheck check) {
    // Wrapped in a shared_ptr before locking, so the copy in busy_module shares each check, and a
    // replacement leaves a check in use intact.
    auto held = std::make_shared<BusyCheck>(std::move(check));
    std::lock_guard lock(g_mutex);
    for (auto& entry : g_checks) {
        if (entry.module == module) {
            // Replacing keeps the entry's position in the order that busy_module walks.
            entry.check = std::move(held);
            return;
        }
    }
    g_checks.push_back(Entry{std::string(module), std::move(held)});
}

void unregister_busy_check(std::string_view module) {
    std::lock_guard lock(g_mutex);
    g_checks.erase(std::remove_if(g_checks.begin(), g_checks.end(), [&](const Entry& e) { return e.module == module; }),
                   g_checks.end());
}

std::string busy_module() {
    std::vector<Entry> checks;
    {
        std::lock_guard lock(g_mutex);
        checks = g_checks;
    }
    // Checked outside the lock: a check only loads atomics, but must never wait on the registry.
    for (const auto& entry : checks)
        if (*entry.check && (*entry.check)()) return entry.module;
    return {};
}

}  // namespace modkit
