#include "zcode/dispatcher.hpp"

#include <array>
#include <string_view>

#include "core/busy_flag.hpp"
#include "core/sanitize.hpp"
#include "zcode/messages.hpp"

namespace zcode {
namespace {

constexpr std::array<std::string_view, 5> kLongOperations = {"download-zcode", "import-api", "reset-api-profiles",
                                                             "start-zcode", "restart-zcode"};

void launcher_operation(const AppHandle& app, bool busy) {
    core::Json message = core::Json::object();
    message["type"] = "launcher-operation";
    message["busy"] = busy;
    emit_zcode_message(app, message);
}

void step_error(const AppHandle& app, std::string_view id) {
    core::Json message = core::Json::object();
    message["type"] = "step";
    message["id"] = id;
    message["state"] = "error";
    emit_zcode_message(app, message);
}

}  // namespace

core::Status dispatch_zcode_action(const AppHandle& app, const std::string& window_label, AppState& state,
                                   const core::Json& payload) {
    if (window_label != "main") return core::fail("此窗口不能执行本地操作。");
    const std::string action = zcode_payload_text(payload, "action", "");
    bool long_operation = false;
    for (auto name : kLongOperations) long_operation = long_operation || action == name;

    std::optional<core::BusyGuard> busy =
        long_operation ? core::BusyGuard::try_take(state.busy_flag) : std::optional<core::BusyGuard>();
    if (long_operation) {
        if (!busy) {
            send_zcode_toast(app, "正在处理，请稍候。", false);
            return {};
        }
        launcher_operation(app, true);
    }
    core::Status result = handle_zcode_action(app, state, payload);
    if (busy) {
        busy->release();
        launcher_operation(app, false);
    }
    if (result) return {};

    if (action == "import-api" || action == "reset-api-profiles") step_error(app, "import-api");
    if (action == "download-zcode") {
        step_error(app, "install-zcode");
        core::Json progress = core::Json::object();
        progress["type"] = "progress";
        progress["label"] = "安装未完成";
        progress["done"] = true;
        progress["error"] = true;
        progress["indeterminate"] = false;
        emit_zcode_message(app, progress);
    }
    send_zcode_status(app, "操作未完成，请查看提示后重试。");
    const std::string text = core::sanitize_error_text(result.error());
    send_zcode_toast(app, text, true);
    write_zcode_log(app, text, "error");
    return {};
}

}  // namespace zcode
