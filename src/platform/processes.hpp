// Which programs run right now, asked the way `pgrep -x NAME` asks: a process counts when its
// name (the kernel's command name), the file name of its executable or the file name of the
// first word of its command line is exactly NAME. Read from /proc in this process, so a check
// every few seconds costs no child processes.
#pragma once

#include <string>
#include <vector>

namespace platform {

// For each name, whether some live process (not a zombie) of any user matches it. One pass over
// /proc for all names. Blocking: call from a pool thread.
std::vector<bool> processes_running(const std::vector<std::string>& names);

}  // namespace platform
