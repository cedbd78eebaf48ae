/*
 * Runs the page's conversation actions and the sidebar repair. run_conversation_action takes the
 * history_busy flag, backs off if a Codex switch or start is running, asks before a restore, and
 * announces history-operation busy. It then stops Codex and clears stale temporary files from its
 * folders. Only then does it run backup, restore or repair. Backup and restore report progress
 * cards, toasts and log lines to the Codex page. repair_conversation_sidebar clears the archive
 * flag of threads directly in Codex's SQLite database.
 */
#include "codex/conversation_actions.hpp"

#include <cmath>

#include "codex/app_state.hpp"
#include "codex/conversation_archive.hpp"
#include "codex/conversation_restore.hpp"
#include "core/busy_flag.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/sanitize.hpp"
#include "core/stale_files.hpp"
#include "core/sqlite.hpp"

namespace codex {

namespace fs = std::filesystem;
using core::Json;
using core::sqlite::Database;

namespace {

void history_operation(const AppHandle& app, bool busy) {
    Json message = Json::object();
    message["type"] = "history-operation";
    message["busy"] = busy;
    emit_codex_message(app, message);
}

// Maps item i of n onto base…base+span. For example, base 15, span 65, i 1, n 2 gives 15 +
// lround(32.5) = 48, and the last item gives 80.
unsigned share(unsigned base, double span, std::size_t i, std::size_t n) {
    return base + static_cast<unsigned>(std::lround(span * static_cast<double>(i) / static_cast<double>(n)));
}

core::Status backup(const AppHandle& app, AppState& state) {
    constexpr const char* kLabel = "备份本地对话";
    if (auto made = core::ensure_dir(state.backup_dir); !made) return made;
    auto files = collect_backup_files(state.codex_home);
    // Nothing to archive fails before any progress card appears.
    if (files.empty()) return core::fail(kNoConversationData);
    send_codex_progress(app, kLabel, 15, "正在扫描本地对话…", false, false, false);
    auto archive = create_backup_archive(
        files, state.backup_dir, kBackupArchivePrefix,
        [&](std::size_t i, std::size_t n, const std::string& path) {
            send_codex_progress(app, kLabel, share(15, 65, i, n), path, false, false, false);
        },
        [&](const std::string& text) { write_codex_log(app, text, "info"); });
    if (!archive) {
        // The card showing the backup's progress ends with the failure instead of staying put.
        send_codex_progress(app, "对话备份失败", 100, core::sanitize_error_text(archive.error()), false, true, true);
        return core::fail(archive.error());
    }
    const std::string name = archive->path.filename().string();
    // The labelled bar is brought to 100 first, then a separate completion card is sent.
    send_codex_progress(app, kLabel, 100, name, false, false, false);

    send_codex_progress(app, "对话备份完成", 100, name, false, true, false);
    send_codex_toast(app, "已备份 " + std::to_string(archive->file_count) + " 个对话文件", false);
    write_codex_log(app, "本地对话已完成隐私范围备份（不包含账号和 API 令牌）。", "ok");
    return {};
}

core::Status restore(const AppHandle& app, AppState& state) {
    // The restore reports its own percentages; they are passed straight through.
    auto result = run_conversation_operation(
        state.codex_home, state.backup_dir,
        [&](unsigned percent, std::string_view text) {
            send_codex_progress(app, "恢复本地对话", percent, text, false, false, false);
        },
        [&](const std::string& text) { write_codex_log(app, text, "info"); });
    if (!result) {
        send_codex_progress(app, "对话恢复失败", 100, core::sanitize_error_text(result.error()), false, true, true);
        return core::fail(result.error());
    }
    // The JSON text of the count, such as "3" for the number 3.
    const std::string restored = (*result)["restored"].dump();
    send_codex_progress(app, "对话恢复完成", 100, "恢复 " + restored + " 项", false, true, false);
    send_codex_toast(app, "本地对话恢复完成", false);
    write_codex_log(app, "本地对话已恢复，并保留了恢复前安全备份。", "ok");
    return {};
}

core::Status repair(const AppHandle& app, AppState& state) {
    auto changed = repair_conversation_sidebar(state.codex_home);
    if (!changed) return core::fail(changed.error());
    send_codex_toast(app, "侧边栏修复完成，更新 " + std::to_string(*changed) + " 条记录", false);
    write_codex_log(app, "Codex 对话侧边栏已修复。", "ok");
    return {};
}

}  // namespace

core::Result<std::int64_t> repair_conversation_sidebar(const fs::path& codex_home) {
    const fs::path file = codex_home / "state_5.sqlite";
    std::error_code ec;
    // An error from the existence check counts as no database.
    if (!fs::exists(file, ec)) return core::fail("未找到 Codex 对话数据库。");
    auto db = Database::open(file, Database::Mode::ReadWrite);
    if (!db) return core::fail(db.error());
    auto has_threads =
        db->query_int("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='threads')");
    if (!has_threads) return core::fail(has_threads.error());
    // Without the threads table there is nothing to repair, and that is a failure.
    if (*has_threads == 0) return core::fail("当前 Codex 数据库缺少 threads 表。");

    auto columns = db->column_names("main", "threads");
    if (!columns) return core::fail(columns.error());
    std::optional<std::string> column;
    // The first column whose lowercased name matches wins, such as "Archived".
    for (const std::string& name : *columns) {
        std::string lower = name;
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lower == "archived" || lower == "is_archived") {
            column = name;
            break;
        }
    }
    // No archive column means no hidden threads: zero rows changed, as a success.
    if (!column) return 0;
    // The name comes from the database, so it is quoted before going into the SQL.
    const std::string c = core::sqlite::quote_identifier(*column);
    // IS NOT 0 also matches NULL, so only rows that actually change are counted; rows already 0
    // are left alone.
    if (auto ran = db->exec("UPDATE threads SET " + c + "=0 WHERE " + c + " IS NOT 0"); !ran)
        return core::fail(ran.error());
    return db->changes();
}

core::Status run_conversation_action(const AppHandle& app, AppState& state, std::string_view action) {
    // Taken before the confirmation, so that nothing exclusive starts while the dialog waits;
    // released on every path, Cancel included.
    auto busy = core::BusyGuard::try_take(state.history_busy);
    // Another conversation operation holds the flag: an error toast, but a success for the
    // dispatcher.
    if (!busy) {
        send_codex_toast(app, kHistoryBusyText, true);
        return {};
    }
    if (state.operation_busy.load()) {
        // A switch or start of Codex got in between the dispatcher's check and the flag.
        busy->release();
        send_codex_toast(app, kOperationBusyText, false);
        return {};
    }
    // A missing confirm callback counts as Cancel.
    if (action == "restore-conversations" && !(app.confirm && app.confirm(kRestoreConfirmTitle, kRestoreConfirmText)))
        return {};

    history_operation(app, true);
    // When the stop fails, the action is skipped, but the flag is still released and busy false is
    // still sent.
    core::Status result = stop_codex(state.cdp_session, state.codex_app_path);
    // A temporary copy left in the session trees by a killed run would otherwise go into the
    // archive with the conversations.
    if (result && action != "repair-conversation-sidebar") (void)core::remove_stale_temporary_files(codex_written_folders(state));
    if (result) {
        // An exception becomes a failure, so the release and the busy-false message below still
        // happen.
        try {
            if (action == "backup-conversations") result = backup(app, state);
            else if (action == "restore-conversations") result = restore(app, state);
            else result = repair(app, state);
        } catch (const std::exception& e) {
            result = core::fail(e.what());
        }
    }
    busy->release();
    history_operation(app, false);
    return result;
}

}  // namespace codex
