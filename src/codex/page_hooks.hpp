// What an attach needs of the page enhancements, in one place: the joined page scripts, the
// balance push into the page, the monitor of a published session and the bridge requests.
#pragma once

#include <functional>
#include <memory>

#include "codex/inject_scripts.hpp"
#include "core/result.hpp"

namespace codex {

struct AppState;
struct CodexAttachHost;

// Fills host.page_script, host.push_balance, host.start_monitor and host.on_bridge_call.
// `open_topup` is the shell's hand-over of a top-up request to the Codex page.
void lend_page_enhancements(CodexAttachHost& host, std::shared_ptr<AppState> state, const PageScripts& scripts,
                            std::function<core::Status()> open_topup);

}  // namespace codex
