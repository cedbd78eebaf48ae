// The runtime-state report: tells a module page whether its outside application runs.
#pragma once

#include <string>

namespace app {

class Shell;

// Emits {type "runtime-state", running, completed} on the module's event. In test mode
// `running` is always false and no process is started; otherwise "/usr/bin/pgrep -x <name>"
// decides. Blocking: call from a pool thread. Nothing when there is no main window.
void report_runtime_state(Shell& shell, const std::string& module, bool completed);

// The process name checked for a module: "Codex", "Claude" or "ZCode".
std::string runtime_process_name(const std::string& module);

}  // namespace app
