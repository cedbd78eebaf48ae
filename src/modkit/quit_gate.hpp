// Whether the program may quit now: every module tells the shell, through this one registry,
// whether one of its long operations runs. The shell asks before it accepts a quit request and
// never looks at a module's state itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace modkit {

// True while the module must not be interrupted by the program's end.
using BusyCheck = std::function<bool()>;

// Registers (or replaces) the module's check. Any thread.
void register_busy_check(std::string_view module, BusyCheck check);
// Removes the module's check (tests).
void unregister_busy_check(std::string_view module);

// The first module, in registration order, whose check says busy; "" when none. Any thread.
std::string busy_module();
inline bool any_module_busy() { return !busy_module().empty(); }

// Registers a check on a module state that is held weakly: a state that has gone is never busy.
template <class State, class Check>
void register_busy_state(std::string_view module, const std::shared_ptr<State>& state, Check check) {
    std::weak_ptr<State> weak = state;
    register_busy_check(module, [weak, check]() -> bool {
        auto held = weak.lock();
        return held && check(*held);
    });
}

}  // namespace modkit
