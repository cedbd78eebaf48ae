#include "app/handle_action.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/balance.hpp"
#include "app/config.hpp"
#include "app/runtime_state.hpp"
#include "app/shell.hpp"
#include "claude/dispatcher.hpp"
#include "codex/page_actions.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/url.hpp"
#include "platform/tools.hpp"
#include "platform/webview.hpp"
#include "zcode/dispatcher.hpp"

namespace app {
namespace {

using Json = nlohmann::ordered_json;

core::Status open_local_directory(Shell& shell) {
    const ModuleDispatcher* zcode = shell.module("zcode");
    if (!zcode || !zcode->local_directory) return core::fail("配置目录不可用。");
    auto dir = zcode->local_directory();
    if (!dir) return core::fail(dir.error());
    if (auto made = core::ensure_dir(*dir); !made) return made;
    return platform::open_with_system(dir->string());
}

void broadcast_balance(Shell& shell) {
    auto message = current_balance_message();
    if (!message) return;
    for (auto module : {"codex", "zcode", "claude"}) (void)shell.bus().emit(module, *message);
}

}  // namespace

bool is_launcher_action(std::string_view action) {
    constexpr auto launcher = modkit::ActionGroup::Launcher;
    return codex::codex_actions().in_group(action, launcher) || zcode::zcode_actions().in_group(action, launcher) ||
           claude::claude_actions().in_group(action, launcher);
}

bool is_own_origin(std::string_view url) {
    auto parts = core::url_scheme_and_host(url);
    if (!parts || parts->host.empty()) return false;
    if (parts->host != "localhost" && parts->host != platform::kAppHost) return false;
    return parts->scheme == platform::kAppScheme || parts->scheme == "http" || parts->scheme == "https";
}

core::Status handle_action(Shell& shell, const Caller& caller, const Json& payload) {
    if (caller.window_label != kMainWindow) return core::fail("此窗口不能执行本地操作。");
    const std::string visible = shell.state().visible_module();
    const std::string source = core::json_string(payload, "sourceProfile");
    const std::string action = core::json_string(payload, "action");
    if (!is_module(source)) return core::fail("无法识别当前软件页面。");
    if (!is_own_origin(caller.url)) return core::fail("无法处理此页面的请求。");

    if (action == "window-close" || action == "window-minimize") ++shell.state().reveal_generation;
    if (source != visible && action != "ui-ready" && action != "smoke-ready") return {};

    if (action == "ui-ready") {
        auto handed = shell.bus().eval(caller.window_label, "window.__morvelReady(" + js_string(source) + ")");
        if (!handed) return handed;
    }

    // The shell's own actions.
    if (action == "switch-software") return shell.select_module(core::json_string(payload, "software"));
    if (action == "open-local-directory" && source == "zcode") return open_local_directory(shell);
    if (core::test_mode() && shell.test_action_handler()) {
        if (auto handled = shell.test_action_handler()(action, payload)) return *handled;
    }
    if (action == "check-update" || action == "download-update")
        return platform::open_with_system(std::string(kUpdateSite));

    const bool launcher = is_launcher_action(action);
    if (launcher) (void)shell.bus().emit(source, modkit::launcher_operation(true));

    core::Status result;
    if (const ModuleDispatcher* module = shell.module(source); module && module->dispatch) {
        ActionCall call{payload, caller.window_label, caller.url,
                        [&shell, source](const Json& message) { return shell.bus().emit(source, message); }};
        result = module->dispatch(call);
    } else if (action != "ui-ready") {
        // Only while a module's integration is not linked in; its page's readiness needs no answer.
        result = core::fail("该软件的功能暂不可用。");
    }

    if (launcher) (void)shell.bus().emit(source, modkit::launcher_operation(false));
    broadcast_balance(shell);

    if (action == "ui-ready" && source == "codex") {
        shell.state().codex_page_ready.store(true);
        if (auto flushed = shell.flush_topup_navigation(); !flushed) return flushed;
    }
    if (action == "ui-ready" || launcher) report_runtime_state(shell, source, true);
    return result;
}

bool invoke_handler(Shell& shell, const Caller& caller, const std::string& command, const std::string& args_json,
                    ReplyId reply) {
    if (command != "handle_action") {
        shell.bus().reply(reply, core::fail("不支持的命令。"));
        return false;
    }
    core::spawn([&shell, caller, args_json, reply] {
        auto args = core::read_json(args_json);
        Json payload;
        if (const Json* member = args ? core::json_get(*args, "payload") : nullptr) payload = *member;
        core::Status result;
        try {
            result = handle_action(shell, caller, payload);
        } catch (const std::exception& e) {
            result = core::fail(e.what());
        }
        shell.bus().reply(reply, std::move(result));
    });
    return true;
}

}  // namespace app
