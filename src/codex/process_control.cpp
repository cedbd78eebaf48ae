/*
 * Locates the installed Codex bundles, lists every process with ps, and stops those running from
 * inside a bundle together with their descendants. A process matches when its command starts with
 * the bundle's "/Contents/" prefix, optionally after a quote. Descendants are added by repeated
 * passes over parent ids. The stop sends TERM, then polls the listing until the processes are gone
 * or the wait runs out, and escalates to KILL up to twice. The single-instance files are removed
 * only once nothing is left. AppPathSlot is the only shared state, set to the first bundle found
 * running.
 */
#include "codex/process_control.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <system_error>
#include <thread>

#include "codex/cdp_session.hpp"
#include "codex/codex_files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/folders.hpp"
#include "platform/tools.hpp"

namespace codex {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStillRunning = "Codex 仍在运行，无法安全重新打开。请先退出 Codex 后重试。";
constexpr const char* kListingFailed = "无法检查 Codex 是否仍在运行：";

// The home folder the bundles and lock files are looked up in: the Codex-side home (the test
// home in test mode); without one, paths stay relative to the current folder.
fs::path process_home() {
    auto home = codex_user_home();
    return home ? *home : fs::path();
}


bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::optional<std::int32_t> parse_i32(std::string_view s) {
    // One optional sign: "+7" and "-7" are numbers, "+-7" and "++7" are not.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    std::int32_t v = 0;
    // from_chars takes '-' itself but not '+', hence the stripping above; a partial parse ("12a")
    // or an out-of-range value ("3000000000") yields nullopt.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<fs::path> AppPathSlot::get() const {
    std::lock_guard lock(mutex_);
    return path_;
}

void AppPathSlot::set(fs::path path) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
}

std::vector<fs::path> codex_app_locations() {
    const fs::path apps = platform::system_applications_dir();
    const fs::path home_apps = process_home() / "Applications";
    return {apps / "Codex.app", home_apps / "Codex.app", apps / "ChatGPT.app", home_apps / "ChatGPT.app"};
}

std::vector<fs::path> codex_app_candidates() {
    std::vector<fs::path> found;
    for (const auto& p : codex_app_locations()) {
        std::error_code ec;
        if (fs::exists(p, ec)) found.push_back(p);  // follows links: a dangling link does not count
    }
    return found;
}

core::Result<std::string> list_processes() {
    // -ww keeps long command lines whole so the bundle prefix is never cut off, and the trailing
    // '=' on each column suppresses the header line.
    auto r = platform::run_tool("ps", {"-ww", "-axo", "pid=,ppid=,command="});
    if (!r) return core::fail(kListingFailed + r.error());
    // The exit status alone is not trusted (ps may complain about one entry and still list the
    // rest), but a failing run that listed nothing is no evidence that nothing runs.
    if (!r->success() && r->out.find_first_not_of(" \t\r\n") == std::string::npos) {
        std::string why = core::utf8_valid(r->err);
        while (!why.empty() && is_space(why.back())) why.pop_back();
        if (why.empty()) why = "进程列表为空（退出状态 " + std::to_string(r->exit_status) + "）";
        return core::fail(kListingFailed + why);
    }
    return core::utf8_valid(r->out);
}

std::vector<ProcessRecord> parse_process_listing(std::string_view listing) {
    std::vector<ProcessRecord> out;
    std::size_t pos = 0;
    // pos runs to size()+1 so a last line without a newline is still read; input ending in "\n"
    // yields one final empty line, which the field check skips.
    while (pos <= listing.size()) {
        std::size_t nl = listing.find('\n', pos);
        std::string_view line = listing.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? listing.size() + 1 : nl + 1;

        std::vector<std::string_view> fields;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && is_space(line[i])) ++i;
            std::size_t start = i;
            while (i < line.size() && !is_space(line[i])) ++i;
            if (i > start) fields.push_back(line.substr(start, i - start));
        }
        // Lines with fewer than two fields are skipped; a line of just pid and ppid is kept with
        // an empty command.
        if (fields.size() < 2) continue;
        auto pid = parse_i32(fields[0]);
        auto ppid = parse_i32(fields[1]);
        if (!pid || !ppid) continue;
        ProcessRecord rec{*pid, *ppid, {}};
        // Fields are re-joined with single spaces, so runs of spaces or tabs collapse: "12  1
        // /A/B  --x" gives command "/A/B --x".
        for (std::size_t f = 2; f < fields.size(); ++f) {
            if (f > 2) rec.command += ' ';
            rec.command += fields[f];
        }
        std::replace(rec.command.begin(), rec.command.end(), '\\', '/');
        out.push_back(std::move(rec));
    }
    return out;
}

std::string bundle_prefix(const fs::path& bundle) {
    std::string s = core::utf8_valid(bundle.native());
    std::replace(s.begin(), s.end(), '\\', '/');
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s + "/Contents/";
}

std::vector<std::int32_t> match_app_processes(std::string_view listing, const std::vector<fs::path>& bundles) {
    std::vector<std::string> prefixes;
    for (const auto& b : bundles) prefixes.push_back(bundle_prefix(b));
    const auto records = parse_process_listing(listing);

    std::set<std::int32_t> matched;
    for (const auto& r : records) {
        for (const auto& p : prefixes) {
            std::string_view cmd = r.command;
            // Because the prefix ends in "/Contents/", a sibling such as "Codex.app2" cannot
            // match; a quoted command is compared after its opening quote.
            if (cmd.starts_with(p) || (cmd.starts_with('"') && cmd.substr(1).starts_with(p))) {
                matched.insert(r.pid);
                break;
            }
        }
    }
    // Repeats until a pass adds nothing, so descendants are found in any listing order; a
    // grandchild listed before its parent is added on a later pass.
    for (bool added = true; added;) {
        added = false;
        for (const auto& r : records) {
            if (matched.count(r.ppid) && matched.insert(r.pid).second) added = true;
        }
    }
    return {matched.begin(), matched.end()};
}

void kill_processes(const std::vector<std::int32_t>& pids, const std::string& signal) {
    if (pids.empty()) return;
    std::vector<std::string> args{"-" + signal};
    for (auto pid : pids) args.push_back(std::to_string(pid));
    (void)platform::run_tool("kill", args);
}

core::Result<std::vector<std::int32_t>> find_app_pids(const std::vector<fs::path>& bundles) {
    auto listing = list_processes();
    if (!listing) return core::fail(listing.error());
    return match_app_processes(*listing, bundles);
}

core::Status signal_app_processes(const std::vector<fs::path>& bundles, const std::string& signal) {
    auto pids = find_app_pids(bundles);
    if (!pids) return core::fail(pids.error());
    kill_processes(*pids, signal);
    return {};
}

core::Result<bool> wait_processes_gone(const std::vector<fs::path>& bundles, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto pids = find_app_pids(bundles);
        if (!pids) return core::fail(pids.error());
        if (pids->empty()) return true;
        // The deadline is checked after each listing, so even a zero limit takes one look before
        // returning false.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::vector<fs::path> codex_singleton_files() {
    const fs::path support = process_home() / "Library" / "Application Support";
    std::vector<fs::path> out;
    for (const char* folder : {"Codex", "ChatGPT", "com.openai.codex", "com.openai.chat"}) {
        for (const char* file : {"SingletonCookie", "SingletonLock", "SingletonSocket"}) {
            out.push_back(support / folder / file);
        }
    }
    return out;
}

void remove_codex_singleton_files() {
    for (const auto& f : codex_singleton_files()) {
        std::error_code ec;
        fs::remove(f, ec);  // removes a link itself, never its target
    }
}

core::Status stop_codex_processes(AppPathSlot& app_path, const StopTiming& timing) {
    const auto bundles = codex_app_candidates();
    // With no bundle installed, the stop succeeds without touching the lock files.
    if (bundles.empty()) return {};

    auto listing = list_processes();
    if (!listing) return core::fail(listing.error());
    const auto pids = match_app_processes(*listing, bundles);
    // Each bundle is matched alone, in search order; the first with any process becomes app_path,
    // which keeps its old value when none runs.
    for (const auto& b : bundles) {
        if (!match_app_processes(*listing, {b}).empty()) {
            app_path.set(b);
            break;
        }
    }

    if (!pids.empty()) {
        kill_processes(pids, "TERM");
        auto gone = wait_processes_gone(bundles, timing.after_term);
        if (!gone) return core::fail(gone.error());
        // With the default timing, the waits add up to 700 + 1600 + 700 = 3000 ms, plus listing
        // time, before the stop fails.
        const std::chrono::milliseconds kill_waits[] = {timing.after_kill, timing.after_second_kill};
        for (auto wait : kill_waits) {
            if (*gone) break;
            // KILL goes to a fresh listing, so processes that appeared after TERM, descendants
            // included, are signalled too.
            if (auto s = signal_app_processes(bundles, "KILL"); !s) return s;
            gone = wait_processes_gone(bundles, wait);
            if (!gone) return core::fail(gone.error());
        }
        if (!*gone) return core::fail(kStillRunning);
    }
    // This line is also reached when no process was found, so leftover files are cleared whenever
    // a bundle is installed.
    remove_codex_singleton_files();
    return {};
}

core::Status stop_codex(CdpSessionSlot& cdp_session, AppPathSlot& app_path, const StopTiming& timing) {
    close_cdp_session(cdp_session);
    return stop_codex_processes(app_path, timing);
}

}  // namespace codex
