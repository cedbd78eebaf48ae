/*
 * Implements the Shell: a registry of module dispatchers behind a shared mutex, module switching
 * that tells the shell page and records the choice, the main-window reveal with delayed retries,
 * window commands carried over to the UI thread, and the top-up hand-over to the Codex page.
 * Reveals share state_.reveal_generation: each new reveal bumps it, and a pending retry that sees
 * another number stops. The hand-over rests on two flags in the state, topup_pending and
 * codex_page_ready. flush_topup_navigation sends only when both hold, so it can be called again
 * once the page is ready.
 */
#include "app/shell.hpp"

#include <array>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/balance.hpp"
#include "app/config.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"

namespace app {
namespace {

// Each delay counts from the previous retry, because the next step is scheduled inside the timer
// callback. The retries therefore fire about 100, 350, 850 and 1,850 ms after reveal_main_window.
constexpr std::array<std::chrono::milliseconds, 4> kRevealDelays = {
    std::chrono::milliseconds(100), std::chrono::milliseconds(250), std::chrono::milliseconds(500),
    std::chrono::milliseconds(1000)};

}  // namespace

// Linear scan of the fixed module list; these are the only names select_module accepts.
bool is_module(std::string_view name) {
    for (auto m : kModules)
        if (m == name) return true;
    return false;
}

Shell::Shell(WindowHost& host, std::string initial_module)
    : host_(host), state_(std::move(initial_module)), bus_(host) {}

// The name is copied before the dispatcher is moved, so the key never comes from a moved-from
// object. A second registration under the same name overwrites the first.
void Shell::register_module(ModuleDispatcher dispatcher) {
    std::unique_lock lock(modules_mutex_);
    std::string name = dispatcher.module;
    modules_[name] = std::move(dispatcher);
}

// The returned pointer refers into the map and outlives the shared lock. A later register_module
// with the same name overwrites the dispatcher it points to.
const ModuleDispatcher* Shell::module(std::string_view name) const {
    std::shared_lock lock(modules_mutex_);
    auto it = modules_.find(name);
    return it == modules_.end() ? nullptr : &it->second;
}

// Pointers are gathered under the shared lock and visited after it is released, so a visitor may
// call module or register_module without blocking on modules_mutex_. Order follows kModules rather
// than the map's sorted order. Names without a registration are skipped.
void Shell::for_each_module(const std::function<void(const ModuleDispatcher&)>& visit) const {
    std::vector<const ModuleDispatcher*> found;
    {
        std::shared_lock lock(modules_mutex_);
        for (auto name : kModules)
            if (auto it = modules_.find(name); it != modules_.end()) found.push_back(&it->second);
    }
    for (const ModuleDispatcher* module : found) visit(*module);
}

core::Status Shell::select_module(const std::string& name) {
    if (!is_module(name)) return core::fail("无法切换到该软件。");
    {
        // The profile mutex is held across the page call and the assignment, so two concurrent
        // switches cannot leave profile and the shell page disagreeing.
        std::lock_guard lock(state_.profile_mutex);
        std::string main(kMainWindow);
        if (!host_.window_exists(main)) return core::fail("界面不可用。");
        // Choosing the module already shown skips the page call but still reveals the window and
        // records the choice.
        if (name != state_.profile) {
            auto handed = bus_.eval(main, "window.__morvelSelect(" + js_string(name) + ")");
            if (!handed) return handed;
        }
        state_.profile = name;
    }
    // Runs after the profile lock is released; the reveal only posts work and schedules timers.
    reveal_main_window();
    if (!core::test_mode()) {
        if (auto dir = core::app_data_dir()) {
            nlohmann::ordered_json record;
            // A failed write is ignored. The recorded name is what initial_module reads at the
            // next start.
            record["software"] = name;
            (void)core::write_atomic(*dir / "window.json", record.dump());
        }
    }
    return {};
}

void Shell::reveal_main_window() {
    // Bumping the counter first cancels the retry chain of any earlier reveal. The immediate
    // present goes to the UI thread, and the retries follow.
    std::uint64_t generation = ++state_.reveal_generation;
    std::string label(kMainWindow);
    core::post_to_main([this, label] {
        if (host_.window_exists(label)) host_.present(label);
    });
    reveal_retry(label, generation, 0);
}

// Window managers may ignore a request made while the window is still being mapped, so the
// reveal is repeated a few times, unless the user has closed or minimised the window since.
void Shell::reveal_retry(std::string label, std::uint64_t generation, std::size_t step) {
    if (step >= kRevealDelays.size()) return;
    core::spawn_after(kRevealDelays[step], [this, label, generation, step] {
        // A changed counter ends the whole chain here, because the next step is only scheduled
        // further down.
        if (state_.reveal_generation.load() != generation) return;
        core::post_to_main([this, label, generation] {
            // Checked again on the UI thread, where closes and minimises happen.
            if (state_.reveal_generation.load() != generation) return;
            WindowState s = host_.state(label);
            // Only a window that exists and is minimised or hidden is presented again; a window
            // already shown is left as it is.
            if (s.exists && (s.minimized || !s.visible)) host_.present(label);
        });
        reveal_retry(label, generation, step + 1);
    });
}

core::Status Shell::window_command(WindowCommand command) {
    const std::string label(kMainWindow);
    if (!host_.window_exists(label)) return {};
    // Without a tray icon nothing could show a hidden window again: it is minimised instead.
    if (command == WindowCommand::Hide && !has_tray_) command = WindowCommand::Minimize;
    // Already on the UI thread, the command runs directly; waiting on a posted task from there
    // would block the loop that must run it.
    if (host_.on_ui_thread()) return host_.command(label, command);
    // The promise is shared with the posted task, so the task can still set it after this thread
    // has stopped waiting.
    auto done = std::make_shared<std::promise<core::Status>>();
    auto result = done->get_future();
    core::post_to_main([this, label, command, done] {
        // Existence is checked again on the UI thread, because the window may have closed since
        // the check above.
        done->set_value(host_.window_exists(label) ? host_.command(label, command) : core::Status{});
    });
    // A main loop that has stopped (the program is quitting) never runs it: the pool thread
    // must not wait for it forever, or the orderly stop would.
    if (result.wait_for(kMainLoopWait) != std::future_status::ready) return core::fail("界面不可用。");
    return result.get();
}

core::Status Shell::open_topup_in_codex() {
    // The flag is set before anything else. If the Codex page is not ready, flush_topup_navigation
    // leaves it set for a later flush. If the switch fails, it also stays set.
    state_.topup_pending.store(true);
    if (auto selected = select_module("codex"); !selected) return selected;
    if (auto message = current_balance_message()) {
        // The current balance reaches the Codex page before the navigation request does.
        if (auto sent = bus_.emit("codex", *message); !sent) return sent;
    }
    return flush_topup_navigation();
}

core::Status Shell::flush_topup_navigation() {
    if (!state_.codex_page_ready.load()) return {};
    // exchange claims the pending request, so only one caller sends it.
    if (!state_.topup_pending.exchange(false)) return {};
    nlohmann::ordered_json message;
    message["type"] = "navigate-topup";
    auto sent = bus_.emit("codex", message);
    if (!sent) {
        // A failed emit puts the request back, so a later flush can try again.
        state_.topup_pending.store(true);
        return sent;
    }
    return {};
}

}  // namespace app
