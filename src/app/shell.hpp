// The application handle that every shell operation takes: the shell state, the host-message
// bus, the registered module dispatchers and the window host, plus the module-host operations
// (switching the visible module, bringing the main window to the front, the top-up hand-over
// to the Codex page).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/host_bus.hpp"
#include "app/module_dispatcher.hpp"
#include "app/shell_state.hpp"
#include "app/window_host.hpp"
#include "core/result.hpp"

namespace app {

class Shell {
public:
    Shell(WindowHost& host, std::string initial_module);
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    ShellState& state() { return state_; }
    HostBus& bus() { return bus_; }
    WindowHost& host() { return host_; }

    void register_module(ModuleDispatcher dispatcher);
    // The registered dispatcher of a module, or nullptr.
    const ModuleDispatcher* module(std::string_view name) const;
    // Every registered dispatcher, in the fixed module order.
    void for_each_module(const std::function<void(const ModuleDispatcher&)>& visit) const;

    // Shell actions that only exist in test mode (the self-test's reports). Returns nothing when
    // the action is not one of them, so it goes on to the module's dispatcher.
    using TestActionHandler =
        std::function<std::optional<core::Status>(const std::string& action, const nlohmann::ordered_json& payload)>;
    void set_test_action_handler(TestActionHandler handler) { test_actions_ = std::move(handler); }
    const TestActionHandler& test_action_handler() const { return test_actions_; }

    // Makes `name` the visible module page, reveals the window and remembers the choice in
    // window.json (outside test mode). "无法切换到该软件。" for an unknown name, "界面不可用。"
    // without a main window.
    core::Status select_module(const std::string& name);
    // Un-minimises, shows and focuses the main window, with retries over 1,850 ms that stop as
    // soon as a newer reveal or a close/minimise happened.
    void reveal_main_window();
    core::Status open_topup_in_codex();

    // Whether a tray icon is shown that can bring a hidden main window back; without one, the
    // window is minimised instead of hidden. Follows the tray host as it comes and goes.
    void set_has_tray(bool has_tray) { has_tray_ = has_tray; }
    bool has_tray() const { return has_tray_; }
    // A module page's request of the main window, from any thread (a pool thread waits for the
    // UI thread to perform it). A missing window is success; the error is the platform's text.
    core::Status window_command(WindowCommand command);
    core::Status flush_topup_navigation();

    // The status the program is to end with: the first request to exit passes the quit gate only
    // after a clean-up, whose own request must end it with the status that was asked for.
    void note_exit_status(int status) { exit_status_.store(status); }
    int exit_status() const { return exit_status_.load(); }

private:
    void reveal_retry(std::string label, std::uint64_t generation, std::size_t step);

    WindowHost& host_;
    ShellState state_;
    HostBus bus_;
    mutable std::shared_mutex modules_mutex_;
    std::map<std::string, ModuleDispatcher, std::less<>> modules_;
    TestActionHandler test_actions_;
    std::atomic<bool> has_tray_{false};
    std::atomic<int> exit_status_{0};
};

}  // namespace app
