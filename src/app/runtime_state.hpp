// Whether the outside applications run: the runtime-state report of one module page, and the
// task that reports all three every 2 seconds.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace app {

class Shell;

// The process name checked for a module: "Codex", "Claude" or "ZCode".
std::string runtime_process_name(const std::string& module);

// For each module name, whether its outside application runs. The default reads /proc the way
// `pgrep -x <process name>` matches; in test mode every answer is false.
using RuntimeProbe = std::function<std::vector<bool>(const std::vector<std::string>& modules)>;
std::vector<bool> modules_running(const std::vector<std::string>& modules);
// Replaces the probe (tests); an empty function restores the default.
void set_runtime_probe(RuntimeProbe probe);

// Emits {type "runtime-state", running, completed} on the module's event. Blocking (it reads
// /proc): call from a pool thread. Nothing when there is no main window.
void report_runtime_state(Shell& shell, const std::string& module, bool completed);

// Every 2 seconds, the first time 2 seconds from now: one look at the processes, then the reports
// of "codex", "zcode" and "claude" with `completed` false, in this order and handed to the window
// as one script. The next wait starts after the reports.
void runtime_state_task(Shell& shell);

}  // namespace app
