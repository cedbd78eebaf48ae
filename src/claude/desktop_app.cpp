/*
 * Finds, checks, stops and opens the desktop app as an installed macOS bundle, running outside
 * tools (codesign, lipo, pgrep, kill, open, and the `tarnwick` helper) through time-limited child
 * processes. open_claude_app is the main path: it picks a bundle from claude_app_candidates,
 * checks it with verify_claude_bundle, and decides through must_stop_for_start whether
 * stop_claude_app must run. Before launching, it writes the developer settings, the applied
 * profile id and the gateway view. The only shared state is the AppState passed in and the
 * ClaudeInstallContext from claude_install_context, whose `report` and flag pointer stay tied to
 * that AppHandle copy and that AppState.
 */
#include "claude/desktop_app.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#include "claude/dispatcher.hpp"
#include "claude/gateway_profiles.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/tools.hpp"

namespace claude {

namespace fs = std::filesystem;
using core::Json;

namespace {

// 100 checks 100 ms apart give stop_claude_app 99 sleeps, about 9.9 s per bundle, before it gives
// up.
constexpr int kStopChecks = 100;
constexpr std::chrono::milliseconds kStopCheckInterval{100};

// A path with any invalid UTF-8 byte differs from its repaired copy, so such paths are refused
// rather than handed to tools in an altered form.
bool valid_text(const fs::path& path) { return core::utf8_valid(path.native()) == path.native(); }

// Strips only ASCII whitespace at both ends, for example "  501\n" becomes "501". All-whitespace
// or empty text gives "".
std::string trim(std::string_view text) {
    const char* ws = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(ws) - first + 1));
}

// Empty text is not a number, so a blank word from pgrep never reaches kill.
bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Splits on runs of ASCII whitespace and drops empty pieces, for example " arm64 x86_64\n" gives
// {"arm64", "x86_64"}.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::string_view(" \t\r\n\v\f").find(text[i]) != std::string_view::npos) ++i;
        const std::size_t start = i;
        while (i < text.size() && std::string_view(" \t\r\n\v\f").find(text[i]) == std::string_view::npos) ++i;
        if (i > start) out.emplace_back(text.substr(start, i - start));
    }
    return out;
}

// "Authority=Developer ID Application: " followed, on the same line, by the maker's name.
// The signing authority must be the maker's own Developer ID (a line that begins with it, not
// one that merely mentions the name), and the team of the signature must be the ten-character
// team id in that authority's parentheses.
bool signed_by_maker(std::string_view output) {
    // The name is part of the prefix, so only an authority line naming the maker counts; lines
    // that only mention it elsewhere do not.
    constexpr std::string_view authority = "Authority=Developer ID Application: Anthropic";
    constexpr std::string_view team_key = "TeamIdentifier=";
    std::optional<std::string> authority_team;
    std::optional<std::string> team;
    std::size_t pos = 0;
    // The `<=` lets a final line with no newline be read. When pos equals the size, an empty line
    // is read and pos passes the end.
    while (pos <= output.size()) {
        const std::size_t end = std::min(output.find('\n', pos), output.size());
        std::string_view line = output.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Only the first matching authority line sets the team; any later ones are ignored.
        if (line.rfind(authority, 0) == 0 && !authority_team) {
            const auto open = line.rfind('(');
            // The line must end in exactly "(" plus ten characters plus ")", so open + 12 equals
            // its length, as in "…: Name (ABCDE12345)". Anything else leaves authority_team empty.
            if (open != std::string_view::npos && line.size() == open + 12 && line.back() == ')')
                authority_team = std::string(line.substr(open + 1, 10));
        } else if (line.rfind(team_key, 0) == 0) {
            // Each TeamIdentifier line replaces the previous one, so the last one is what gets
            // compared.
            team = std::string(line.substr(team_key.size()));
        }
        pos = end + 1;
    }
    // The team must be present, must equal the authority's parenthesised id, and must be only
    // capital letters and digits.
    if (!authority_team || !team || *team != *authority_team) return false;
    return std::all_of(team->begin(), team->end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

fs::path app_executable(const fs::path& bundle) { return bundle / "Contents/MacOS/Claude"; }

// Whether the processes of one bundle run: true, false, or the error text.
core::Result<bool> bundle_running(const std::string& uid, const std::string& pattern, const char* failure) {
    // pgrep exits 1 when nothing matches and 0 when something does. Any other exit, a start
    // failure or a timeout becomes the caller's failure text.
    auto ran = platform::run_program("/usr/bin/pgrep", {"-U", uid, "-f", pattern});
    if (!ran || ran->timed_out) return core::fail(failure);
    if (ran->exit_status == 1) return false;
    if (ran->exit_status != 0) return core::fail(failure);
    return true;
}

// Both "code" and "epitaxy" count as already in the sidebar view. A missing or non-string value
// does not.
bool is_sidebar_set(const Json& config) {
    const Json* preferences = core::json_get(config, "preferences");
    const Json* sidebar = preferences ? core::json_get(*preferences, "sidebarMode") : nullptr;
    return sidebar && sidebar->is_string() &&
           (sidebar->get<std::string>() == "code" || sidebar->get<std::string>() == "epitaxy");
}

bool is_gateway_mode_set(const Json& config) {
    const Json* mode = core::json_get(config, "deploymentMode");
    return mode && mode->is_string() && mode->get<std::string>() == "3p" && is_sidebar_set(config);
}

// A missing or non-string appliedId gives "", which is then checked as a profile id like any
// other.
std::string applied_id(const Json& meta) {
    const Json* id = core::json_get(meta, "appliedId");
    return id && id->is_string() ? id->get<std::string>() : std::string();
}

// Whether a running Claude Desktop may stay as it is on a plain start: it already uses a
// complete gateway profile in the gateway view, or there is nothing to point it at.
core::Result<bool> must_stop_for_start(const AppState& state) {
    auto meta = read_claude_meta(state.config_library_dir);
    if (!meta) return core::fail(meta.error());
    const bool applied_complete = is_complete_gateway_profile(state.config_library_dir, applied_id(*meta));
    if (!applied_complete && !is_complete_gateway_profile(state.config_library_dir, default_applied_profile_id()))
        return false;
    auto config = read_json_object_or(state.desktop_config_path, Json::object());
    if (!config) return core::fail(config.error());
    return !(applied_complete && is_gateway_mode_set(*config));
}

core::Status allow_dev_tools(const AppState& state) {
    // Each settings file is read (missing means an empty object), gets allowDevTools true and is
    // rewritten. It stops at the first failure, so files earlier in the list stay written.
    for (const auto& path : state.developer_settings_paths) {
        auto settings = read_json_object_or(path, Json::object());
        if (!settings) return core::fail(settings.error());
        (*settings)["allowDevTools"] = true;
        if (auto written = write_claude_json(path, *settings); !written) return written;
    }
    return {};
}

// Points appliedId at the default profile only when the current one is incomplete and the default
// is complete. In every other case _meta.json is left untouched.
core::Status repair_applied_profile(const AppState& state) {
    auto meta = read_claude_meta(state.config_library_dir);
    if (!meta) return core::fail(meta.error());
    if (is_complete_gateway_profile(state.config_library_dir, applied_id(*meta))) return {};
    const std::string fallback = default_applied_profile_id();
    if (!is_complete_gateway_profile(state.config_library_dir, fallback)) return {};
    (*meta)["appliedId"] = fallback;
    return write_claude_json(state.config_library_dir / "_meta.json", *meta);
}

// Puts Claude Desktop into the gateway view; the answer is whether it uses a gateway profile.
core::Result<bool> apply_gateway_mode(const AppState& state) {
    auto meta = read_claude_meta(state.config_library_dir);
    if (!meta) return core::fail(meta.error());
    if (!is_complete_gateway_profile(state.config_library_dir, applied_id(*meta))) return false;
    auto config = read_json_object_or(state.desktop_config_path, Json::object());
    if (!config) return core::fail(config.error());
    const Json* preferences = core::json_get(*config, "preferences");
    if (preferences && !preferences->is_object()) return core::fail("Claude 的偏好设置格式异常，未覆盖现有配置。");
    if (is_gateway_mode_set(*config)) return true;
    (*config)["deploymentMode"] = "3p";
    // Creates preferences only when absent, so other preference keys in an existing object are
    // kept.
    if (!preferences) (*config)["preferences"] = Json::object();
    (*config)["preferences"]["sidebarMode"] = "epitaxy";
    if (auto written = write_claude_json(state.desktop_config_path, *config); !written)
        return core::fail(written.error());
    return true;
}

}  // namespace

// The report lambda holds its own copy of `app`. awaiting_browser_download points into `state`, so
// `state` must outlive the context.
core::Result<ClaudeInstallContext> claude_install_context(const AppHandle& app, AppState& state) {
    auto home = claude_user_home();
    if (!home) return core::fail(home.error());
    ClaudeInstallContext context;
    context.home = *home;
    context.install_record_path = state.data_dir / "claude-install.json";
    context.report = [app](const std::string& text, bool has_percent, double percent) {
        send_claude_progress(app, "正在处理 Claude", has_percent ? std::optional<double>(percent) : std::nullopt,
                             text, false, false);
    };
    context.awaiting_browser_download = &state.awaiting_browser_download;
    return context;
}

// The home's Applications folder comes first, so a per-user install wins over the system one
// unless the install record reorders them.
std::vector<fs::path> claude_app_candidates(const ClaudeInstallContext& context) {
    return {context.home / "Applications/Claude.app", claude_system_applications_dir() / "Claude.app"};
}

// Escapes each metacharacter, so "/Users/a/Applications/Claude.app" becomes
// "^/Users/a/Applications/Claude\.app/Contents/". Anchoring at "^" and ending at "/Contents/"
// limits matches to command lines that start inside this bundle.
std::string claude_process_pattern(const fs::path& bundle) {
    const std::string path = bundle.string() + "/Contents";
    std::string out = "^";
    for (char c : path) {
        if (std::string_view("\\.^$|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out + "/";
}

core::Result<std::string> run_system_command(const fs::path& program, const std::vector<std::string>& args,
                                             std::chrono::milliseconds limit) {
    platform::ToolOptions options;
    // The C locale keeps the tools' messages in English, the form signed_by_maker parses.
    options.env = {{"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}};
    options.timeout = limit;
    auto ran = platform::run_program(program, args, options);
    if (!ran) return core::fail(ran.error());
    if (ran->timed_out) return core::fail("系统操作超时，请重试。");
    // Standard output and standard error are joined into one text. Both the success answer and the
    // failure message carry it.
    const std::string output = core::utf8_valid(ran->out) + core::utf8_valid(ran->err);
    if (ran->exit_status == 0) return output;
    return core::fail("系统操作失败（" + std::to_string(ran->exit_status) + "）：" + output);
}

core::Status verify_claude_bundle(const fs::path& bundle) {
    // The checks run in order (path text, deep strict signature, signing authority and team,
    // executable path, arm64 slice), and the first failure ends it.
    if (!valid_text(bundle)) return core::fail("应用目录无效。");
    const std::string path = bundle.string();
    if (auto verified = run_system_command("/usr/bin/codesign", {"--verify", "--deep", "--strict", path}); !verified)
        return core::fail(verified.error());
    auto details = run_system_command("/usr/bin/codesign", {"-dv", "--verbose=4", path});
    if (!details) return core::fail(details.error());
    if (!signed_by_maker(*details)) return core::fail("Claude 应用的官方签名未通过校验。");
    const fs::path executable = app_executable(bundle);
    if (!valid_text(executable)) return core::fail("应用目录无效。");
    auto archs = run_system_command("/usr/bin/lipo", {"-archs", executable.string()});
    if (!archs) return core::fail(archs.error());
    // arm64 must be one whole word of lipo's list, for example "x86_64 arm64". A word that merely
    // contains it does not count.
    for (const auto& word : words(*archs))
        if (word == "arm64") return {};
    return core::fail("Claude 安装包不支持 Apple Silicon。");
}

core::Status stop_claude_app(const ClaudeInstallContext& context) {
    auto uid = run_system_command("/usr/bin/id", {"-u"});
    if (!uid) return core::fail(uid.error());
    // The uid text is trimmed because `id -u` ends its output with a newline, and pgrep's -U takes
    // the bare number.
    const std::string user = trim(*uid);
    for (const auto& candidate : claude_app_candidates(context)) {
        const std::string pattern = claude_process_pattern(candidate);
        auto listed = platform::run_program("/usr/bin/pgrep", {"-U", user, "-f", pattern});
        if (!listed || listed->timed_out) return core::fail("无法检查 Claude 运行状态。");
        // Exit 1 means no process of this bundle runs, so the bundle needs no TERM and no wait.
        if (listed->exit_status == 1) continue;
        if (listed->exit_status != 0) return core::fail("无法检查 Claude 运行状态。");
        for (const auto& pid : words(listed->out)) {
            // Non-numeric words in pgrep's output are skipped so kill only ever gets a pid.
            if (!all_digits(pid)) continue;
            auto killed = platform::run_program("/bin/kill", {"-TERM", pid});
            if (!killed) return core::fail("无法关闭 Claude，请关闭后重试。");
            // "No such process" means the process ended between pgrep and kill, which is the
            // wanted outcome, so it is not a failure.
            if (killed->exit_status != 0 && killed->err.find("No such process") == std::string::npos)
                return core::fail("无法关闭 Claude，请关闭后重试。");
        }
        // Checks at most kStopChecks times, sleeping between checks but not after the last. The
        // check with index 99 fails instead of sleeping.
        for (int check = 0;; ++check) {
            auto running = bundle_running(user, pattern, "无法检查 Claude 关闭状态。");
            if (!running) return core::fail(running.error());
            if (!*running) break;
            if (check >= kStopChecks - 1) return core::fail("Claude 仍在运行，请关闭后再重试。");
            std::this_thread::sleep_for(kStopCheckInterval);
        }
    }
    return {};
}

core::Result<fs::path> claude_window_helper_path() {
    std::error_code ec;
    // The helper is located relative to the running program, one level up in Resources, so it
    // resolves inside the same bundle layout as the program.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return core::fail(core::os_error_text(ec.value()));
    const fs::path folder = self.parent_path();
    if (folder.empty()) return core::fail("应用目录无效。");
    const fs::path helper = folder / "../Resources/tarnwick";
    if (!valid_text(helper)) return core::fail("应用路径无效。");
    return helper;
}

core::Result<Json> open_claude_app(const ClaudeInstallContext& context, AppState& state, bool restart) {
    auto record = read_json_object_or(context.install_record_path, Json::object());
    if (!record) return core::fail(record.error());
    std::vector<fs::path> candidates = claude_app_candidates(context);
    // A recorded path equal to a later candidate moves that candidate to the front. With {home,
    // system} and the system path recorded, rotating the range up to i + 1 gives {system, home}.
    // Index 0 is skipped because it is already first.
    if (const Json* recorded = core::json_get(*record, "path"); recorded && recorded->is_string()) {
        const fs::path named(recorded->get<std::string>());
        for (std::size_t i = 1; i < candidates.size(); ++i)
            if (candidates[i] == named) std::rotate(candidates.begin(), candidates.begin() + static_cast<long>(i),
                                                    candidates.begin() + static_cast<long>(i) + 1);
    }

    std::optional<fs::path> app;
    for (const auto& candidate : candidates) {
        std::error_code ec;
        // The first candidate with a regular executable file is used. A bundle folder without its
        // executable is passed over.
        if (fs::is_regular_file(app_executable(candidate), ec)) {
            app = candidate;
            break;
        }
    }
    if (!app) return core::fail("未检测到 Claude Desktop，请先点击安装 Claude。");
    if (auto verified = verify_claude_bundle(*app); !verified) return core::fail(verified.error());

    // The stop decision is made before the profile and config writes below, so it reflects the
    // files as the running copy last had them.
    bool stop = restart;
    if (!stop) {
        auto decided = must_stop_for_start(state);
        if (!decided) return core::fail(decided.error());
        stop = *decided;
    }
    if (stop) {
        context.report("正在关闭 Claude，应用 Gateway 配置…", false, 0);
        if (auto stopped = stop_claude_app(context); !stopped) return core::fail(stopped.error());
    }

    if (auto allowed = allow_dev_tools(state); !allowed) return core::fail(allowed.error());
    // Repair must come before apply_gateway_mode, which only switches the view when the applied id
    // names a complete profile.
    if (auto repaired = repair_applied_profile(state); !repaired) return core::fail(repaired.error());
    auto gateway = apply_gateway_mode(state);
    if (!gateway) return core::fail(gateway.error());

    context.report(*gateway ? "正在打开 Claude Gateway 的 Code 界面…" : "正在打开 Claude 窗口…", false, 0);
    if (!valid_text(*app)) return core::fail("应用路径无效。");
    if (auto opened = run_system_command("/usr/bin/open", {"-a", app->string()}); !opened)
        return core::fail(opened.error());

    auto helper = claude_window_helper_path();
    if (!helper) return core::fail(helper.error());
    // The helper's output must be a JSON object. Any other answer, even from a successful run, is
    // reported as an unknown window state.
    auto shown = run_system_command(*helper, {app->string(), "show"});
    if (!shown)
        return core::fail("Claude 未能打开主窗口：" + std::string(core::without_full_stop(shown.error())) + "。请重试。");
    auto status = core::read_json(*shown);
    if (!status || !status->is_object()) return core::fail("无法确认 Claude 窗口状态。");
    (*status)["gateway"] = *gateway;
    return std::move(*status);
}

}  // namespace claude
