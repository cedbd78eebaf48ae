// Which programs run right now, asked the way `pgrep -x NAME` asks: a process counts when its
// name is exactly NAME. The name is the kernel's command name (the file name it was started
// from); for a NAME longer than the 15 bytes the kernel keeps, the file name of the process's
// executable (or of its command line's first word) must be NAME. Read from /proc in this
// process, so a check every few seconds starts no child processes.
#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"

namespace platform {

// For each name, whether some live process (not a zombie) of any user matches it. One pass over
// /proc for all names. Blocking: call from a pool thread.
std::vector<bool> processes_running(const std::vector<std::string>& names);

// Whether some live process matches `name`, as above; an error when /proc cannot be read.
core::Result<bool> process_named_running(const std::string& name);

}  // namespace platform
