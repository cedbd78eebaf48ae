/*
 * Assembles the callbacks the Codex start uses on each attach and installs them. The joined script
 * text is built once and shared by pointer among the closures. Balance pushes go straight to the
 * page, each monitor gets its own copy of the session and script, and bridge requests run on
 * spawned tasks.
 */
#include "codex/page_hooks.hpp"

#include <memory>
#include <utility>

#include "codex/app_state.hpp"
#include "codex/page_bridge.hpp"
#include "codex/page_monitor.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"

namespace codex {

PageEnhancement make_page_enhancement(const PageScripts& scripts, std::function<core::Status()> open_topup) {
    auto script = std::make_shared<const std::string>(page_script(scripts));
    PageEnhancement e;
    e.page_script = [script] { return *script; };
    e.push_balance = [](const AppHandle&, AppState& state, const CdpSession& session) {
        return push_balance_to_page(session, *state.account);
    };
    e.start_monitor = [script](const AppHandle&, std::shared_ptr<AppState> state, const CdpSession& session) {
        PageMonitor monitor;
        monitor.state = std::move(state);
        monitor.session = session;
        monitor.page_script = *script;
        monitor_page_session(std::move(monitor));
    };
    e.bridge_request = [open_topup = std::move(open_topup)](const AppHandle&, std::shared_ptr<AppState> state,
                                                            const CdpSession& session, core::Json params) {
        PageBridge bridge{std::move(state), open_topup};
        // handle_bridge_request blocks on relay calls and file work, so it runs as a spawned task;
        // the bridge, the session copy and the params move into the task so they outlive this
        // callback.
        core::spawn([bridge = std::move(bridge), session, params = std::move(params)] {
            handle_bridge_request(bridge, session, params);
        });
    };
    return e;
}

void install_page_enhancement(const PageScripts& scripts, std::function<core::Status()> open_topup) {
    set_page_enhancement(make_page_enhancement(scripts, std::move(open_topup)));
}

}  // namespace codex
