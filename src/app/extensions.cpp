// The module integrations and shell services linked into this build. Each integration adds its
// entry here (and its library to PUBLIC_DEPS in src/app/CMakeLists.txt).
#include "app/codex_module.hpp"
#include "app/panel_modules.hpp"
#include "app/setup.hpp"
#include "platform/material.hpp"

namespace app {

AppExtensions product_extensions() {
    AppExtensions ext;
    ext.modules.push_back(codex_module_entry());
    ext.modules.push_back(zcode_module_entry());
    ext.modules.push_back(claude_module_entry());
    ext.install_material = [](Shell&, const std::string& label) { return platform::morvel_install_material(label); };
    return ext;
}

}  // namespace app
