// Restoring conversations from the newest backup archive into Codex's folder without losing
// what is there now: missing files are written, the conversation database and the two index
// files are merged, and existing conversation files are left alone. A safety archive of the
// current data is written first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/json_fwd.hpp"
#include "core/result.hpp"

namespace codex {

// Receives the restore's progress: percent (0-100) and a text.
using RestoreProgress = std::function<void(unsigned percent, std::string_view text)>;

// The whole restore. Codex must be stopped and no other conversation operation running (the
// caller sees to both). Each archived file is inflated once, into a temporary file beside its
// target, and checked; only when every file has passed is the safety archive made and are the
// files put in place. Result {backup, safetyBackup (or null), restored, skipped}.
// `notice` receives what the safety backup wants logged (create_backup_archive).
core::Result<core::Json> run_conversation_operation(const std::filesystem::path& codex_home,
                                                    const std::filesystem::path& backup_dir,
                                                    const RestoreProgress& progress,
                                                    const std::function<void(const std::string&)>& notice = {});

// The candidate archives in `backup_dir`, newest first by modification time.
core::Result<std::vector<std::filesystem::path>> restore_candidates(const std::filesystem::path& backup_dir);

// Checks a manifest path before anything is written for it: its "\" become "/", it must be
// restorable, relative and free of "..", and neither a folder on its way below `codex_home` nor
// the file itself may be a symbolic link. The result is the checked path relative to
// `codex_home`.
core::Result<std::filesystem::path> checked_restore_path(const std::filesystem::path& codex_home, std::string_view path);

// The three merges; each returns how many rows, keys or lines it added.
// The archived database (a file, attached read-only in effect) into the existing `target`: rows
// of ordinary tables that both have, over their common columns, where no row with the same key
// exists.
core::Result<std::uint64_t> merge_conversation_database(const std::filesystem::path& target,
                                                        const std::filesystem::path& archived);
// Top-level keys the current global-state object lacks, and inner keys of objects both have.
core::Result<std::uint64_t> merge_global_state(const std::filesystem::path& target, std::string_view backup);
// Non-empty index lines the current file does not hold, appended in archive order.
core::Result<std::uint64_t> merge_session_index(const std::filesystem::path& target, std::string_view backup);

}  // namespace codex
