/*
 * Builds the launcher-operation message and runs one page action under a module's DispatchRules.
 * The refusal check comes first, then the busy flag for exclusive actions and the opening bracket.
 * The handler runs with exceptions caught, then the flag is released, the bracket is closed, and
 * the module's failure rule is applied last.
 */
#include "modkit/actions.hpp"

#include <exception>

#include "core/busy_flag.hpp"
#include "core/json.hpp"

namespace modkit {

core::Json launcher_operation(bool busy, std::optional<std::string_view> action) {
    core::Json message = typed_message("launcher-operation");
    message["busy"] = busy;
    if (action) message["action"] = std::string(*action);
    return message;
}

core::Status dispatch_action(const PageMessages& page, const DispatchRules& rules, const ActionInfo& action,
                             const std::function<core::Status()>& run) {
    if (rules.refuse)
        if (auto refused = rules.refuse(action)) return *refused;

    // An action is treated as exclusive only when the module supplies a flag; without one it runs
    // unguarded and without a bracket.
    const bool exclusive = action.exclusive && rules.busy;
    std::optional<core::BusyGuard> busy = exclusive ? core::BusyGuard::try_take(*rules.busy) : std::nullopt;
    // Another operation holds the flag: the action is not run, and the call succeeds after an info
    // toast.
    if (exclusive && !busy) {
        page.toast(rules.busy_text, false);
        return {};
    }
    auto bracket = [&](bool on) {
        // A bracket is sent only around a taken flag, so non-exclusive actions never send
        // launcher-operation.
        if (!busy || rules.bracket == Bracket::None) return;
        page.raw(launcher_operation(on, rules.bracket == Bracket::WithAction
                                            ? std::optional<std::string_view>(action.name)
                                            : std::nullopt));
    };
    bracket(true);

    core::Status result;
    try {
        result = run();
    } catch (const std::exception& e) {
        // A library failure inside an action still ends it like any other failure.
        result = core::fail(e.what());
    }

    if (busy) {
        // Freed before the closing message, so a page reacting to it can start the next operation.
        busy->release();
        bracket(false);
    }
    if (result) return {};
    // The module's failed rule decides the outcome; without one the error is returned as it is.
    return rules.failed ? rules.failed(action, result.error()) : result;
}

}  // namespace modkit
