// `handle_action`, the one command the pages may call: checks where the call comes from,
// performs the shell's own actions, brackets launcher operations with busy messages, routes
// everything else to the module's dispatcher and then sends the balance (and, where it
// matters, the runtime state) to the pages.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/window_host.hpp"
#include "core/result.hpp"

namespace app {

class Shell;

struct Caller {
    std::string window_label;
    std::string url;
};

// The maker's web site, opened by "check-update" and "download-update".
inline constexpr std::string_view kUpdateSite = "https://quenvar.top/morvelpro/";

// The launcher actions (the Launcher group of the three modules' action tables), which the shell
// brackets with "launcher-operation" busy messages and follows with the runtime state.
bool is_launcher_action(std::string_view action);

// Whether a page URL is one the shell serves its embedded pages under.
bool is_own_origin(std::string_view url);

// Runs the command to completion (blocking; call it on a pool thread).
core::Status handle_action(Shell& shell, const Caller& caller, const nlohmann::ordered_json& payload);

// One page request: "handle_action" starts the command as a task on the runtime and answers
// `reply` when it ends; any other command is answered at once with an error text so that no
// page promise is left waiting. Returns whether the command was known.
bool invoke_handler(Shell& shell, const Caller& caller, const std::string& command, const std::string& args_json,
                    ReplyId reply);

}  // namespace app
