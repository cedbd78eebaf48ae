// The module integrations and shell services linked into this build. Each integration adds its
// entry here (and its library to PUBLIC_DEPS in src/app/CMakeLists.txt).
#include "app/account_sync.hpp"
#include "app/codex_module.hpp"
#include "app/panel_modules.hpp"
#include "app/runtime_state.hpp"
#include "app/setup.hpp"
#include "app/tray_icon.hpp"
#include "platform/material.hpp"

namespace app {

AppExtensions product_extensions() {
    AppExtensions ext;
    ext.modules.push_back(codex_module_entry());
    ext.modules.push_back(zcode_module_entry());
    ext.modules.push_back(claude_module_entry());
    ext.install_material = [](Shell&, const std::string& label) { return platform::morvel_install_material(label); };
    ext.tasks_after_window.push_back(account_sync_task);
    ext.build_tray = build_tray_icon;
    ext.tasks_after_reveal.push_back(runtime_state_task);
    return ext;
}

}  // namespace app
