/*
 * Parses the helper's two arguments, finds the running application that matches a bundle path, and
 * polls through Platform and Clock until the goal of hide, show or status is met or its deadline
 * passes. run_helper parses the command line before it creates the platform, then run_command
 * hands the work to run_hide or run_show_or_status. Each loop turn waits one poll_interval through
 * Clock::run_loop_until and then looks the application up again, because it may start or end
 * between polls. For show, the bundle is opened first, and the asynchronous completion shares a
 * LaunchErrorSlot with the loop, which ends the run at the next poll once an error is stored.
 */
#include "tarnwick/core/window_helper.hpp"

#include <cmath>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

namespace tarnwick {

Clock::time_point SteadyClock::now() { return std::chrono::steady_clock::now(); }

// Only sleeps, so nothing is delivered while it waits.
void SteadyClock::run_loop_until(time_point until) { std::this_thread::sleep_until(until); }

std::optional<Command> parse_command_line(const std::vector<std::string>& args) {
    if (args.size() != 2) return std::nullopt;
    Command c;
    c.app_path = args[0];
    if (args[1] == "hide") c.verb = Verb::hide;
    else if (args[1] == "show") c.verb = Verb::show;
    else if (args[1] == "status") c.verb = Verb::status;
    else return std::nullopt;
    return c;
}

static fs::path absolute_path(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    // When the path cannot be made absolute, it is used as given, which may be relative.
    return ec ? p : abs;
}

std::string resolved_path(const fs::path& p) {
    fs::path abs = absolute_path(p);
    std::error_code ec;
    // weakly_canonical resolves links for the part of the path that exists and keeps a tail that
    // does not exist; on error the unresolved absolute path is used.
    fs::path r = fs::weakly_canonical(abs, ec);
    if (ec) r = abs;
    std::string s = r.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

fs::path bundle_executable(const fs::path& bundle) { return bundle / "Contents/MacOS/Claude"; }

std::optional<RunningApp> find_application(Platform& platform, const std::string& app_path) {
    const std::string target = resolved_path(app_path);
    const std::string executable = bundle_executable(target).string();
    for (auto& app : platform.running_applications()) {
        // Both sides are resolved the same way. Processes read from /proc carry only an executable
        // path, so for them the second test is the one that matches.
        if (app.bundle_path && resolved_path(*app.bundle_path) == target) return app;
        if (app.executable_path && resolved_path(*app.executable_path) == executable) return app;
    }
    return std::nullopt;
}

std::optional<Bounds> visible_window(Platform& platform, const RunningApp& app) {
    for (const auto& w : platform.on_screen_windows()) {
        if (w.owner_pid == app.pid && w.layer == 0 && w.bounds.width >= min_window_width &&
            w.bounds.height >= min_window_height)
            return w.bounds;
    }
    return std::nullopt;
}

// Whole numbers print without a fraction, as the system's serializer writes them.
static nlohmann::ordered_json number(double v) {
    // Whole values below 2^53 in magnitude become integers, so 1440.0 prints as 1440 and 12.5
    // stays 12.5.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9007199254740992.0)
        return static_cast<std::int64_t>(v);
    return v;
}

// ordered_json keeps insertion order:
// {"pid":…,"windowVisible":true,"bounds":{"X":…,"Y":…,"Width":…,"Height":…}}.
std::string window_status_json(std::int32_t pid, const Bounds& b) {
    nlohmann::ordered_json bounds;
    bounds["X"] = number(b.x);
    bounds["Y"] = number(b.y);
    bounds["Width"] = number(b.width);
    bounds["Height"] = number(b.height);
    nlohmann::ordered_json j;
    j["pid"] = pid;
    j["windowVisible"] = true;
    j["bounds"] = std::move(bounds);
    return j.dump();
}

namespace {

// Written at most once by the launch completion, which may run on another thread.
class LaunchErrorSlot {
public:
    void store(std::string e) {
        std::lock_guard lock(m_);
        // Only the first error is kept; later ones are dropped.
        if (!error_) error_ = std::move(e);
    }
    std::optional<std::string> load() {
        std::lock_guard lock(m_);
        return error_;
    }

private:
    std::mutex m_;
    std::optional<std::string> error_;
};

// The deadline counts as passed at the deadline itself.
bool deadline_passed(Clock& clock, Clock::time_point deadline) { return deadline - clock.now() <= Clock::duration::zero(); }

Outcome failure(std::string text) { return Outcome{exit_failure, {}, std::move(text)}; }

Outcome run_hide(const Command& cmd, Platform& platform, Clock& clock) {
    // This first lookup chooses the failure text if the deadline passes before any poll runs.
    bool last_lookup_found = find_application(platform, cmd.app_path).has_value();
    const auto deadline = clock.now() + hide_deadline;
    bool hide_sent = false;
    for (;;) {
        // The text follows the most recent lookup: "did not hide" if the application was last
        // seen, otherwise "not found".
        if (deadline_passed(clock, deadline)) return failure(last_lookup_found ? text_did_not_hide : text_app_not_found);
        clock.run_loop_until(clock.now() + poll_interval);
        auto app = find_application(platform, cmd.app_path);
        if (!app) {
            last_lookup_found = false;
            continue;
        }
        // One request only: an application that shows its window again is not hidden twice.
        if (!hide_sent) platform.hide(*app);
        if (platform.is_hidden(*app)) return {};
        // A window below 400 x 300 or off layer 0 does not count, so an application left with only
        // such windows counts as hidden.
        if (!visible_window(platform, *app)) return {};
        hide_sent = true;
        last_lookup_found = true;
    }
}

Outcome run_show_or_status(const Command& cmd, Platform& platform, Clock& clock) {
    const bool show = cmd.verb == Verb::show;
    // Shared with the completion, which may outlive this call on another thread.
    auto launch_error = std::make_shared<LaunchErrorSlot>();
    if (show) {
        // The path is made absolute but its links are not resolved, as open_application expects.
        platform.open_application(absolute_path(cmd.app_path), [launch_error](std::optional<std::string> e) {
            if (e) launch_error->store(std::move(*e));
        });
    }
    // status_deadline equals poll_interval, so status gets exactly one poll: the deadline is t+100
    // ms, the first wait ends at t+100 ms, and the next check finds the deadline passed.
    const auto deadline = clock.now() + (show ? show_deadline : status_deadline);
    for (;;) {
        if (deadline_passed(clock, deadline)) return failure(text_no_visible_window);
        clock.run_loop_until(clock.now() + poll_interval);
        // A launch error ends the run before the lookup, even if a window is already present.
        if (auto e = launch_error->load()) return failure(std::move(*e));
        auto app = find_application(platform, cmd.app_path);
        if (!app || platform.is_terminated(*app)) continue;
        if (show) {
            // Repeated on every poll: a window that appears late is brought up as well.
            platform.unhide(*app);
            platform.activate_all_windows(*app);
        }
        auto bounds = visible_window(platform, *app);
        if (!bounds) continue;
        return Outcome{exit_success, window_status_json(app->pid, *bounds), {}};
    }
}

}  // namespace

Outcome run_command(const Command& command, Platform& platform, Clock& clock) {
    if (command.verb == Verb::hide) return run_hide(command, platform, clock);
    return run_show_or_status(command, platform, clock);
}

Outcome run_helper(const std::vector<std::string>& args, const PlatformFactory& make_platform, Clock& clock) {
    auto command = parse_command_line(args);
    // A wrong command line returns 64 with empty output and error texts.
    if (!command) return Outcome{exit_usage, {}, {}};
    std::string error;
    auto platform = make_platform(error);
    if (!platform) return failure(error);
    return run_command(*command, *platform, clock);
}

}  // namespace tarnwick
