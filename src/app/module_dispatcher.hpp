// How a module integration plugs into the shell: its name, the dispatcher that performs its
// page actions, and what the shell's own actions need from it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "core/stale_files.hpp"

namespace app {

// One routed page action.
struct ActionCall {
    const nlohmann::ordered_json& payload;  // the page's action object, `sourceProfile` included
    std::string window_label;               // the calling window ("main")
    std::string window_url;                 // its URL when the request arrived
    // Emits a host message on the calling module's event (`type` first); the result is the
    // shell's, which dispatchers usually ignore.
    std::function<core::Status(const nlohmann::ordered_json& message)> emit;
};

struct ModuleDispatcher {
    std::string module;  // "codex", "zcode" or "claude"
    // Runs on a pool thread; may block. Success resolves the page's call, an error rejects it
    // with the text.
    std::function<core::Status(const ActionCall& call)> dispatch;
    // The folder that "open-local-directory" opens (the ZCode page's configuration folder);
    // empty for modules without one.
    std::function<core::Result<std::filesystem::path>()> local_directory;
    // Run on a pool thread before the program ends (the Codex DevTools session is closed); empty
    // for modules with nothing to close.
    std::function<void()> before_exit;
    // Each new balance message of the shared account, on a pool thread, for a module that shows
    // the balance somewhere besides its page (inside the Codex application's page).
    std::function<void(const nlohmann::ordered_json& message)> forward_balance;
    // The folders outside the data folder that the module writes into (the outside app's
    // configuration and conversation folders); at start they are cleared of the temporary files
    // a killed run left there.
    std::vector<core::SweepFolder> written_folders;
};

}  // namespace app
