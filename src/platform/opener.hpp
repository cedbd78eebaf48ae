// Handing a web address, file or folder to the desktop's default handler for it.
#pragma once

#include <string>

#include "core/result.hpp"

namespace platform {

// Starts the desktop's default handler for `target` (an address with a scheme, or an absolute
// path) and returns at once: the program it starts runs in a session of its own, is not a child
// of this process and has no time limit, so a browser that stays in the foreground lives on.
// Only the launch itself can fail, with a Chinese sentence that names the target (no handler,
// target missing, the handler could not be started). Blocking for the handler's look-up only:
// call from a pool thread.
core::Status open_with_default_handler(const std::string& target);

}  // namespace platform
