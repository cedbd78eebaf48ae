// Start-up: `run_app` (the program's entry) and the one-time setup step `setup_app`.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/module_dispatcher.hpp"
#include "core/result.hpp"

namespace app {

class Shell;

// A module integration's part of the setup step: builds and registers the module's state with
// its data folder, starts its background task, and returns its dispatcher.
using ModuleSetup = std::function<core::Result<ModuleDispatcher>(Shell& shell, const std::filesystem::path& data_dir)>;

struct ModuleEntry {
    std::string module;
    ModuleSetup setup;
};

// What the setup step plugs in besides the main window, in the order it runs them.
struct AppExtensions {
    std::vector<ModuleEntry> modules;  // start-up order: codex, zcode, claude
    std::function<core::Status(Shell&, const std::string& window_label)> install_material;
    std::vector<std::function<void(Shell&)>> tasks_after_window;  // e.g. the account sync
    std::function<core::Status(Shell&)> build_tray;                // empty: no tray icon
    std::vector<std::function<void(Shell&)>> tasks_after_reveal;  // e.g. the runtime-state task
};

// The program's module integrations and shell services, as linked into this build.
AppExtensions product_extensions();

// The module the window opens on: `software` of window.json in the data folder, "codex" when
// that is missing, unreadable, not JSON or names no module, and always "codex" in test mode.
std::string initial_module();

// The module's data folder (created): below the test data root in test mode, else below the
// application's data folder, where a missing settings.json is first copied from the module's
// legacy folder.
core::Result<std::filesystem::path> module_data_dir(const std::string& module);

// The main window's URL relative to the application's scheme root.
std::string main_window_url(const std::string& module);

// Runs the setup step on the UI thread; any error ends start-up.
core::Status setup_app(Shell& shell, const AppExtensions& extensions);

// The program's entry; returns the exit status of the event loop.
int run_app(int argc, char** argv);

}  // namespace app
