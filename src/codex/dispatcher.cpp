#include "codex/dispatcher.hpp"

#include <array>

#include "codex/app_state.hpp"
#include "codex/page_actions.hpp"
#include "core/busy_flag.hpp"
#include "core/sanitize.hpp"

namespace codex {
namespace {

constexpr std::array<std::string_view, 4> kPassHistory = {"window-minimize", "window-maximize", "window-close",
                                                          "clear-logs"};
constexpr std::array<std::string_view, 8> kExclusive = {
    "import-api",   "reset-api-profiles",       "select-route",  "set-official-mode",
    "import-ccswitch-profiles", "start-codex", "restart-codex", "stop-inject"};
constexpr std::array<std::string_view, 3> kHistory = {"backup-conversations", "restore-conversations",
                                                      "repair-conversation-sidebar"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view action) {
    for (auto a : list)
        if (a == action) return true;
    return false;
}

core::Json launcher_operation(bool busy, std::string_view action) {
    core::Json message = core::Json::object();
    message["type"] = "launcher-operation";
    message["busy"] = busy;
    message["action"] = std::string(action);
    return message;
}

}  // namespace

bool passes_history_operation(std::string_view action) { return contains(kPassHistory, action); }
bool is_exclusive_action(std::string_view action) { return contains(kExclusive, action); }
bool is_history_action(std::string_view action) { return contains(kHistory, action); }

core::Status dispatch_codex_action(const AppHandle& app, AppState& state, const core::Json& payload) {
    const std::string action = core::json_string(payload, "action", "");

    if (state.history_busy.load() && !passes_history_operation(action)) {
        send_codex_toast(app, "对话备份/恢复正在进行，请等待完成。", true);
        return {};
    }
    const bool exclusive = is_exclusive_action(action);
    if (is_history_action(action) && state.operation_busy.load()) {
        send_codex_toast(app, "正在切换或启动 Codex，请等待完成。", false);
        return {};
    }

    std::optional<core::BusyGuard> busy =
        exclusive ? core::BusyGuard::try_take(state.operation_busy) : std::nullopt;
    if (exclusive) {
        if (!busy) {
            send_codex_toast(app, "正在处理，请稍候。", false);
            return {};
        }
        emit_codex_message(app, launcher_operation(true, action));
    }

    core::Status result;
    try {
        result = handle_codex_action(app, state, payload);
    } catch (const std::exception& e) {
        // A library failure inside an action still ends it like any other failure.
        result = core::fail(e.what());
    }

    if (busy) {
        // Freed before the closing message, so a page reacting to it can start the next operation.
        busy->release();
        emit_codex_message(app, launcher_operation(false, action));
    }

    if (!result) {
        std::string text = core::sanitize_error_text(result.error());
        send_codex_toast(app, text, true);
        write_codex_log(app, "操作失败：" + text, "error");
        return core::fail(text);
    }
    return {};
}

}  // namespace codex
