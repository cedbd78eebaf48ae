#include "codex/page_hooks.hpp"

#include <utility>

#include "codex/app_state.hpp"
#include "codex/cdp_attach.hpp"
#include "codex/page_bridge.hpp"
#include "codex/page_monitor.hpp"

namespace codex {

void lend_page_enhancements(CodexAttachHost& host, std::shared_ptr<AppState> state, const PageScripts& scripts,
                            std::function<core::Status()> open_topup) {
    host.page_script = page_script(scripts);
    host.push_balance = [state](const CdpSession& session) { return push_balance_to_page(session, *state->account); };
    host.start_monitor = [state, script = host.page_script](const CdpSession& session) {
        PageMonitor monitor;
        monitor.state = state;
        monitor.session = session;
        monitor.page_script = script;
        monitor_page_session(std::move(monitor));
    };
    host.on_bridge_call = bridge_call_handler(PageBridge{std::move(state), std::move(open_topup)});
}

}  // namespace codex
