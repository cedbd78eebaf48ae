// The Codex integration's entry in the setup step: builds the Codex module state, starts its
// balance loop and hands the shell the dispatcher of the Codex page's actions.
#pragma once

#include <memory>

#include "app/setup.hpp"

namespace codex {
struct AppState;
}

namespace app {

ModuleEntry codex_module_entry();

// The Codex module state registered by the setup step (nothing before it ran).
std::shared_ptr<codex::AppState> codex_app_state();

}  // namespace app
