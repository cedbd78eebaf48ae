// Starting and restarting Codex from the Codex page: stop a running Codex, write the route (or
// official mode) into Codex's files, open Codex with its DevTools port, attach the page session
// and remember the port actually used.
//
// Everything here blocks; the dispatcher runs it on a worker thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "codex/app_handle.hpp"
#include "codex/cdp_attach.hpp"
#include "codex/cdp_session.hpp"
#include "codex/process_control.hpp"
#include "core/json_fwd.hpp"
#include "core/result.hpp"

namespace codex {

struct AppState;

inline constexpr const char* kStatusRestarting = "正在重启 Codex…";
inline constexpr const char* kRetiredRouteNotReplaced = "原福利线路已移除，请先导入并选择 API，或切换官方登录。";

// What the page-enhancement side lends every attach: the scripts installed into Codex's page,
// the balance push, the page monitor and the answers to the page's bridge calls. The side
// installs it once at start-up; until then an attach has no scripts to mount.
struct PageEnhancement {
    // The joined scripts (bridge, composer balance, thread delete).
    std::function<std::string()> page_script;
    // Pushes the current balance into the page of `session`.
    std::function<core::Status(const AppHandle&, AppState&, const CdpSession&)> push_balance;
    // Starts the monitor of a freshly published session as a task of its own.
    std::function<void(const AppHandle&, std::shared_ptr<AppState>, const CdpSession&)> start_monitor;
    // One call of the page binding; must hand the work to a task of its own and return at once.
    std::function<void(const AppHandle&, std::shared_ptr<AppState>, const CdpSession&, core::Json params)>
        bridge_request;
};
void set_page_enhancement(PageEnhancement enhancement);
PageEnhancement page_enhancement();

// The attach host of the module: its session slot and remembered bundle, status and log lines
// on the Codex page, and the installed page enhancement. `state` must be owned by a shared_ptr.
CodexAttachHost codex_attach_host(const AppHandle& app, AppState& state);

// The stop sequence for the module: closes the published session, then TERM/KILL/lock files.
core::Status stop_codex(AppState& state);

// The "start-codex" (restart false) and "restart-codex" (restart true) actions, and the launch of
// a route switch (prepared true: Codex is already stopped and its files written). The port is
// the payload's `debugPort` when it is an integer, else the saved one; the port actually used
// is saved in the settings.
core::Status start_codex(const AppHandle& app, AppState& state, const core::Json& payload, bool restart,
                         bool prepared);

// start_codex with the stop waits and attach timing given (tests shorten them).
core::Status start_codex(const AppHandle& app, AppState& state, const core::Json& payload, bool restart,
                         bool prepared, const StopTiming& stop_timing, const AttachTiming& attach_timing);

}  // namespace codex
