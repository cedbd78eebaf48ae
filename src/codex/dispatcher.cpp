/*
 * Builds the dispatch rules for one Codex action and runs handle_codex_action under them:
 * operation_busy marks an exclusive operation, the refuse hook keeps conversation work and
 * everything else apart, and the failed hook reports an error.
 */
#include "codex/dispatcher.hpp"

#include "codex/app_state.hpp"
#include "codex/conversation_actions.hpp"
#include "codex/page_actions.hpp"
#include "core/json.hpp"
#include "core/sanitize.hpp"
#include "core/text.hpp"

namespace codex {

core::Status dispatch_codex_action(const AppHandle& app, AppState& state, const core::Json& payload) {
    const std::string action = core::json_string(payload, "action");
    modkit::DispatchRules rules;
    rules.busy = &state.operation_busy;
    rules.busy_text = "正在处理，请稍候。";
    rules.bracket = modkit::Bracket::WithAction;
    // A conversation operation and a switch or start of Codex keep out of each other's way.
    rules.refuse = [&](const modkit::ActionInfo& info) -> std::optional<core::Status> {
        // While a conversation operation runs, every action outside the Unblocked group is refused
        // with an error-styled toast, and the empty Status makes that refusal count as success.
        if (state.history_busy.load() && info.group != modkit::ActionGroup::Unblocked) {
            send_codex_toast(app, kHistoryBusyText, true);
            return core::Status{};
        }
        // History actions wait for an exclusive operation to finish; this toast is not
        // error-styled.
        if (info.group == modkit::ActionGroup::History && state.operation_busy.load()) {
            send_codex_toast(app, kOperationBusyText, false);
            return core::Status{};
        }
        return std::nullopt;
    };
    rules.failed = [&](const modkit::ActionInfo&, const std::string& error) -> core::Status {
        // The error is cleaned once, and that same text goes to the toast, to the log after its
        // prefix, and into the returned failure.
        std::string text = core::sanitize_error_text(error);
        send_codex_toast(app, text, true);
        write_codex_log(app, core::with_prefix("操作失败：", text), "error");
        return core::fail(text);
    };
    return modkit::dispatch_action(codex_messages(app), rules, codex_actions().info(action),
                                   [&] { return handle_codex_action(app, state, payload); });
}

}  // namespace codex
