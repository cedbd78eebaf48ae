#include "app/codex_module.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "account/panel_actions.hpp"
#include "app/assets.hpp"
#include "app/panel_modules.hpp"
#include "app/shell.hpp"
#include "codex/app_handle.hpp"
#include "codex/app_state.hpp"
#include "codex/balance_loop.hpp"
#include "codex/dispatcher.hpp"
#include "codex/page_hooks.hpp"
#include "codex/page_monitor.hpp"
#include "platform/dialog.hpp"

namespace app {
namespace {

std::mutex g_state_mutex;
std::shared_ptr<codex::AppState> g_state;

core::Result<ModuleDispatcher> setup_codex(Shell& shell, const std::filesystem::path& data_dir) {
    auto created = codex::create_codex_app_state(data_dir);
    if (!created) return core::fail(created.error());
    std::shared_ptr<codex::AppState> state = *created;
    {
        std::lock_guard lock(g_state_mutex);
        g_state = state;
    }

    codex::AppHandle handle;
    handle.emit = [&shell](const core::Json& message) { return shell.bus().emit("codex", message); };
    handle.window = [&shell](WindowCommand command) { return shell.window_command(command); };
    // The top-up branches report only through page messages; on the Codex page the call succeeds.
    handle.topup = [&shell, state](const std::string& action, const core::Json& payload) {
        account::TopupHost host;
        host.emit = [&shell](const core::Json& message) { (void)shell.bus().emit("codex", message); };
        host.open_payment_window = open_payment_window_on_ui;
        (void)account::run_topup_action(account::topup_rules("codex"), *state->account, state->client, host, action,
                                        payload);
        return core::Status{};
    };
    handle.confirm = [](const std::string& title, const std::string& text) {
        return platform::confirm_warning(title, text);
    };
    // What every attach injects into Codex's page: the embedded scripts, byte for byte; the page's
    // top-up request is handed to the Codex page of this window.
    auto scripts = codex::load_page_scripts(assets::plain_text);
    if (!scripts) return core::fail(scripts.error());
    codex::install_page_enhancement(*scripts, [&shell] { return shell.open_topup_in_codex(); });
    codex::codex_balance_loop(handle, state);

    ModuleDispatcher dispatcher;
    dispatcher.module = "codex";
    dispatcher.dispatch = [handle, state](const ActionCall& call) {
        return codex::dispatch_codex_action(handle, *state, call.payload);
    };
    // Quitting closes the DevTools session (waiting at most 500 ms); Codex itself keeps running.
    dispatcher.before_exit = [state] { codex::close_cdp_session(state->cdp_session); };
    // While Codex is attached, its own page shows every new balance too; a failed push is left
    // to the page monitor's next round.
    dispatcher.forward_balance = [state](const core::Json& message) {
        if (auto session = state->cdp_session.current()) (void)codex::render_page_balance(*session, message);
    };
    dispatcher.written_folders = codex::codex_written_folders(*state);
    return dispatcher;
}

}  // namespace

ModuleEntry codex_module_entry() { return ModuleEntry{"codex", setup_codex}; }

std::shared_ptr<codex::AppState> codex_app_state() {
    std::lock_guard lock(g_state_mutex);
    return g_state;
}

}  // namespace app
