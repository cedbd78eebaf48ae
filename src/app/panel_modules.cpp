/*
 * Builds the zcode and claude dispatchers. Each setup creates the module's shared state from its
 * data folder and the shared account store, and wires an app handle whose emit sends on that
 * module's event through the shell's bus. It then starts the module's balance task and returns a
 * dispatcher whose dispatch captures the handle and state by value. The handle's lambdas hold the
 * shell by reference, so the shell must outlive them. open_payment_window_on_ui lets a pool thread
 * open the payment window on the UI thread and wait a bounded time for the outcome.
 */
#include "app/panel_modules.hpp"

#include <future>
#include <memory>

#include <nlohmann/json.hpp>

#include "account/store.hpp"
#include "app/claude_handshake.hpp"
#include "app/config.hpp"
#include "app/shell.hpp"
#include "claude/dispatcher.hpp"
#include "core/runtime.hpp"
#include "platform/webview.hpp"
#include "zcode/dispatcher.hpp"
#include "zcode/paths.hpp"

namespace app {
namespace {

core::Result<ModuleDispatcher> setup_zcode(Shell& shell, const std::filesystem::path& data_dir) {
    auto created = zcode::create_zcode_app_state(data_dir, account::shared_account_store());
    if (!created) return core::fail(created.error());
    std::shared_ptr<zcode::AppState> state = *created;

    zcode::AppHandle handle;
    handle.emit = [&shell](const core::Json& message) { return shell.bus().emit("zcode", message); };
    handle.window = [&shell](WindowCommand command) { return shell.window_command(command); };
    handle.open_payment_window = open_payment_window_on_ui;
    zcode::zcode_balance_loop(handle, state);

    ModuleDispatcher dispatcher;
    dispatcher.module = "zcode";
    // Copying the shared_ptr into the lambda keeps the module state alive for as long as the
    // dispatcher is held.
    dispatcher.dispatch = [handle, state](const ActionCall& call) {
        return zcode::dispatch_zcode_action(handle, call.window_label, *state, call.payload);
    };
    dispatcher.local_directory = zcode::zcode_config_dir;
    // The config folder is added to the swept folders only when its path resolves; if it does not,
    // the folder is silently left out.
    if (auto folder = zcode::zcode_config_dir()) dispatcher.written_folders.push_back({*folder, false});
    return dispatcher;
}

core::Result<ModuleDispatcher> setup_claude(Shell& shell, const std::filesystem::path& data_dir) {
    auto created = claude::create_claude_app_state(data_dir, account::shared_account_store());
    if (!created) return core::fail(created.error());
    std::shared_ptr<claude::AppState> state = *created;

    claude::AppHandle handle;
    handle.emit = [&shell](const core::Json& message) { return shell.bus().emit("claude", message); };
    // Unlike the zcode handle, this one checks for the main window first and fails with its own
    // message before issuing the command.
    handle.window = [&shell](WindowCommand command) -> core::Status {
        if (!shell.host().window_exists("main")) return core::fail("主窗口不可用。");
        return shell.window_command(command);
    };
    handle.open_payment_window = open_payment_window_on_ui;
    // The smoke-report hooks stay empty unless the handshake is armed.
    if (claude_handshake_armed()) {
        handle.deliver_smoke_report = [&shell] { return deliver_claude_report(shell); };
        handle.smoke_report = [&shell](bool ok) { return claude_smoke_report(shell, ok); };
    }
    claude::claude_balance_refresh_task(handle, state);

    ModuleDispatcher dispatcher;
    dispatcher.module = "claude";
    dispatcher.dispatch = [handle, state](const ActionCall& call) {
        return claude::dispatch_claude_action(handle, call.window_label, call.window_url, *state, call.payload);
    };
    // Claude Desktop's configuration folders and Claude's settings folder.
    dispatcher.written_folders.push_back({state->config_library_dir, false});
    // The folders are taken from the state's paths; a settings path with no directory part adds an
    // empty path.
    dispatcher.written_folders.push_back({state->desktop_config_path.parent_path(), false});
    for (const auto& file : state->developer_settings_paths)
        dispatcher.written_folders.push_back({file.parent_path(), false});
    dispatcher.written_folders.push_back({state->claude_settings_path.parent_path(), false});
    return dispatcher;
}

}  // namespace

ModuleEntry zcode_module_entry() { return ModuleEntry{"zcode", setup_zcode}; }
ModuleEntry claude_module_entry() { return ModuleEntry{"claude", setup_claude}; }

core::Status open_payment_window_on_ui(const platform::PaymentWindowSpec& spec) {
    // On the UI thread the call is made directly, because posting and then waiting would block the
    // very thread that has to run the task.
    if (platform::on_ui_thread()) return platform::open_payment_window(spec);
    // The promise is shared so the posted task can still set it safely after this function has
    // stopped waiting and returned.
    auto done = std::make_shared<std::promise<core::Status>>();
    auto outcome = done->get_future();
    core::post_to_main([spec, done] { done->set_value(platform::open_payment_window(spec)); });
    // When the wait times out, the UI is reported unavailable even though the posted open may
    // still run later.
    if (outcome.wait_for(kMainLoopWait) != std::future_status::ready) return core::fail("界面不可用。");
    return outcome.get();
}

}  // namespace app
