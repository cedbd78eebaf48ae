// Finding, signalling and stopping the Codex app: its installed bundles, the processes that run
// from inside them (with their descendants), and the stop sequence TERM -> KILL -> lock files.
//
// Every call here blocks (child tools, sleeps); run it on a worker thread, never the UI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace codex {

class CdpSessionSlot;

// The bundle path of the Codex app last found or launched (`codex_app_path` of the module
// state). Guarded by its own lock, held only to copy or store the value.
class AppPathSlot {
public:
    std::optional<std::filesystem::path> get() const;
    void set(std::filesystem::path path);

private:
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> path_;
};

// One line of the process listing.
struct ProcessRecord {
    std::int32_t pid = 0;
    std::int32_t ppid = 0;
    std::string command;
    bool operator==(const ProcessRecord&) const = default;
};

// The four places Codex may be installed, in search order, whether they exist or not:
// /Applications/Codex.app, ~/Applications/Codex.app, then the same two for ChatGPT.app.
// In test mode "/Applications" is the folder "Applications" below the test data root and the
// home folder is the Codex-side test home, so tests never see a real installation.
std::vector<std::filesystem::path> codex_app_locations();
// The locations that exist (a symbolic link counts when its target exists), in search order.
std::vector<std::filesystem::path> codex_app_candidates();

// The `ps` listing of every process (pid, ppid, full command line). When ps cannot be run, or
// failed without listing anything, this is an error (with ps's own words, else its exit
// status), so that a stop never mistakes "could not look" for "nothing running".
core::Result<std::string> list_processes();

// Lines of the listing as records; lines whose first two fields are not 32-bit decimals
// (headers, noise) are skipped.
std::vector<ProcessRecord> parse_process_listing(std::string_view listing);
// "<bundle path with / separators and no trailing slash>/Contents/".
std::string bundle_prefix(const std::filesystem::path& bundle);
// The ids of processes running from inside one of the bundles, and of all their descendants;
// ascending, each once.
std::vector<std::int32_t> match_app_processes(std::string_view listing,
                                              const std::vector<std::filesystem::path>& bundles);

// Sends the signal ("TERM", "KILL") to the processes with the `kill` tool; nothing for an empty
// list. The outcome is not looked at (a process may already have gone).
void kill_processes(const std::vector<std::int32_t>& pids, const std::string& signal);

core::Result<std::vector<std::int32_t>> find_app_pids(const std::vector<std::filesystem::path>& bundles);
core::Status signal_app_processes(const std::vector<std::filesystem::path>& bundles, const std::string& signal);
// True as soon as no process of the bundles is left, false once `limit` has passed; polls
// every 100 ms. An error when the listing cannot be taken.
core::Result<bool> wait_processes_gone(const std::vector<std::filesystem::path>& bundles,
                                       std::chrono::milliseconds limit);

// The single-instance files Codex leaves behind, below the (test) home's
// "Library/Application Support", in removal order.
std::vector<std::filesystem::path> codex_singleton_files();
// Removes them, ignoring every error.
void remove_codex_singleton_files();

// The waits of the stop sequence: after TERM, after the first KILL, after the second KILL.
struct StopTiming {
    std::chrono::milliseconds after_term{700};
    std::chrono::milliseconds after_kill{1600};
    std::chrono::milliseconds after_second_kill{700};
};

// The process part of the stop: with no installed bundle, success at once. Otherwise one
// listing; the first bundle with a running process becomes `app_path`; TERM, then KILL twice
// with the waits above; then the single-instance files are removed. Fails with
// "Codex 仍在运行，无法安全重新打开。请先退出 Codex 后重试。" when processes survive (lock files kept),
// or with a clear text when the process listing cannot be taken.
core::Status stop_codex_processes(AppPathSlot& app_path, const StopTiming& timing = {});

// The whole stop: closes the published DevTools session (waiting for it to end), then
// stop_codex_processes.
core::Status stop_codex(CdpSessionSlot& cdp_session, AppPathSlot& app_path, const StopTiming& timing = {});

}  // namespace codex
