/*
 * Reports whether each module's outside application runs. modules_running uses a replaceable probe
 * guarded by a mutex, falling back to a lookup by process name, or to all false in test mode.
 * runtime_state_cycle schedules its next round only after the current one has finished, so rounds
 * never overlap.
 */
#include "app/runtime_state.hpp"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "app/shell.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "platform/processes.hpp"

namespace app {
namespace {

constexpr std::chrono::seconds kRuntimeStatePeriod{2};

std::mutex g_probe_mutex;
RuntimeProbe g_probe;

// type is inserted first, and ordered_json keeps that insertion order in the emitted object.
nlohmann::ordered_json runtime_state_message(bool running, bool completed) {
    nlohmann::ordered_json message;
    message["type"] = "runtime-state";
    message["running"] = running;
    message["completed"] = completed;
    return message;
}

void runtime_state_cycle(Shell& shell) {
    core::spawn_after(kRuntimeStatePeriod, [&shell] {
        const std::vector<std::string> modules(kModules.begin(), kModules.end());
        if (shell.host().window_exists(std::string(kMainWindow))) {
            std::vector<bool> running = modules_running(modules);
            // The three reports go to the window as one script: the pages see the same messages
            // in the same order, and the report that comes every 2 s, changed or not, costs the
            // page process one evaluation instead of three.
            std::vector<nlohmann::ordered_json> messages;
            for (std::size_t i = 0; i < modules.size(); ++i) messages.push_back(runtime_state_message(running[i], false));
            (void)shell.bus().emit_each(modules, messages);
        }
        // The next round is scheduled even when there is no main window, so reports resume once
        // the window exists.
        runtime_state_cycle(shell);
    });
}

}  // namespace

std::string runtime_process_name(const std::string& module) {
    if (module == "codex") return "Codex";
    if (module == "claude") return "Claude";
    return "ZCode";
}

std::vector<bool> modules_running(const std::vector<std::string>& modules) {
    // The probe is copied under the lock and called outside it, so a slow probe never holds up
    // set_runtime_probe.
    RuntimeProbe probe;
    {
        std::lock_guard lock(g_probe_mutex);
        probe = g_probe;
    }
    if (probe) return probe(modules);
    if (core::test_mode()) return std::vector<bool>(modules.size(), false);
    std::vector<std::string> names;
    for (const auto& module : modules) names.push_back(runtime_process_name(module));
    return platform::processes_running(names);
}

void set_runtime_probe(RuntimeProbe probe) {
    std::lock_guard lock(g_probe_mutex);
    g_probe = std::move(probe);
}

void report_runtime_state(Shell& shell, const std::string& module, bool completed) {
    // Without a main window the function returns before the process lookup, which is the costly
    // part.
    if (!shell.host().window_exists(std::string(kMainWindow))) return;
    (void)shell.bus().emit(module, runtime_state_message(modules_running({module}).front(), completed));
}

void runtime_state_task(Shell& shell) { runtime_state_cycle(shell); }

}  // namespace app
