/*
 * Runs a ZCode page action for the main window through modkit's dispatcher and turns a failed
 * action into page messages. dispatch_zcode_action builds the dispatch rules around the state's
 * busy flag, looks up the action's info by name and calls handle_zcode_action inside those rules.
 * report_failure sets the step tiles that the action had running to error, then posts the status,
 * toast and log.
 */
#include "zcode/dispatcher.hpp"

#include "core/json.hpp"
#include "core/sanitize.hpp"
#include "zcode/messages.hpp"

namespace zcode {
namespace {

// The ZCode page learns of a failure only through messages: the tiles it set running end in
// their error state, then status, toast and log line.
void report_failure(const AppHandle& app, std::string_view action, const std::string& error) {
    const modkit::PageMessages page = zcode_messages(app);
    // Both import actions share the "import-api" tile, so a failed reset also turns that tile to
    // error.
    if (action == "import-api" || action == "reset-api-profiles") page.step("import-api", "error");
    if (action == "download-zcode") {
        page.step("install-zcode", "error");
        core::Json progress = modkit::typed_message("progress");
        progress["label"] = "安装未完成";
        progress["done"] = true;
        progress["error"] = true;
        progress["indeterminate"] = false;
        // A final progress message with both done and error set closes the install bar in its
        // failed state.
        page.raw(progress);
    }
    page.status("操作未完成，请查看提示后重试。");
    // The toast and the log line both get the same sanitised text.
    const std::string text = core::sanitize_error_text(error);
    page.toast(text, true);
    page.log(text, "error");
}

}  // namespace

core::Status dispatch_zcode_action(const AppHandle& app, const std::string& window_label, AppState& state,
                                   const core::Json& payload) {
    // Any other label is refused before the action is even looked up.
    if (window_label != "main") return core::fail("此窗口不能执行本地操作。");
    // A payload with no action member gives the empty name, which is looked up like any other
    // name.
    const std::string action = zcode_payload_text(payload, "action", "");
    modkit::DispatchRules rules;
    rules.busy = &state.busy_flag;
    rules.busy_text = "正在处理，请稍候。";
    rules.bracket = modkit::Bracket::Plain;
    rules.failed = [&app](const modkit::ActionInfo& info, const std::string& error) {
        report_failure(app, info.name, error);
        // The callback returns an empty Status after reporting, so the failure reaches the page as
        // messages and not as this function's error.
        return core::Status{};
    };
    return modkit::dispatch_action(zcode_messages(app), rules, zcode_actions().info(action),
                                   [&] { return handle_zcode_action(app, state, payload); });
}

}  // namespace zcode
