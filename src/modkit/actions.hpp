// A module's page actions as data (name, handler, exclusive flag, group) and the one dispatcher
// that runs them. The dispatcher does what is the same for every module: the busy flag of the
// exclusive actions taken by compare-and-swap and released on every path, the
// "launcher-operation" bracket, a thrown library failure turned into an ordinary failure. Each
// module passes in only its rules and hooks: what it refuses first, its busy text, whether it
// brackets, and how it reports a failure (Codex fails the call after its toast and log line,
// Claude fails it after a redacted toast and log, ZCode reports through page messages and lets
// the call succeed).
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"
#include "core/result.hpp"
#include "modkit/page_messages.hpp"

namespace modkit {

enum class ActionGroup {
    Plain,
    Unblocked,  // still runs while a conversation operation holds the module
    Launcher,  // long operations the shell brackets and reports the runtime state of
    History,   // conversation backup, restore and repair
};

// What the dispatcher needs to know of an action.
struct ActionInfo {
    std::string_view name;
    bool exclusive = false;  // runs only after taking the module's busy flag
    ActionGroup group = ActionGroup::Plain;
};

// One page action on its way to a module's handler.
template <class App, class State>
struct ActionCall {
    const App& app;
    State& state;
    const core::Json& payload;
    std::string action;
};

// One row of a module's table. `Context` is what the module's handlers work on; a row without a
// handler names an action the module gates or brackets but does not perform (its unknown-action
// rule answers it).
template <class Context>
struct Action {
    std::string_view name;
    core::Status (*run)(Context& context) = nullptr;
    bool exclusive = false;
    ActionGroup group = ActionGroup::Plain;

    ActionInfo info() const { return {name, exclusive, group}; }
};

template <class Context>
class ActionTable {
public:
    ActionTable(std::initializer_list<Action<Context>> rows) : rows_(rows) {}

    const Action<Context>* find(std::string_view name) const {
        for (const auto& row : rows_)
            if (row.name == name) return &row;
        return nullptr;
    }
    // The row's description, or a plain action of that name when the table has no row.
    ActionInfo info(std::string_view name) const {
        const Action<Context>* row = find(name);
        return row ? row->info() : ActionInfo{name};
    }
    bool in_group(std::string_view name, ActionGroup group) const {
        const Action<Context>* row = find(name);
        return row && row->group == group;
    }
    // Runs the row's handler, or `unknown` when there is none.
    core::Status run(std::string_view name, Context& context,
                     const std::function<core::Status(Context&)>& unknown) const {
        const Action<Context>* row = find(name);
        if (row && row->run) return row->run(context);
        return unknown(context);
    }

private:
    std::vector<Action<Context>> rows_;
};

// "launcher-operation" around exclusive actions, with or without the action's name.
enum class Bracket { None, Plain, WithAction };

core::Json launcher_operation(bool busy, std::optional<std::string_view> action = std::nullopt);

struct DispatchRules {
    std::atomic<bool>* busy = nullptr;  // the flag exclusive actions take
    std::string_view busy_text;         // info toast when another operation holds it
    Bracket bracket = Bracket::None;
    // Checked before the busy flag; a value ends the call with it (e.g. a toast and success).
    std::function<std::optional<core::Status>(const ActionInfo& action)> refuse;
    // The module's rule for a failed action; its result is the call's.
    std::function<core::Status(const ActionInfo& action, const std::string& error)> failed;
};

// Runs one action under the rules; success passes through as success.
core::Status dispatch_action(const PageMessages& page, const DispatchRules& rules, const ActionInfo& action,
                             const std::function<core::Status()>& run);

}  // namespace modkit
