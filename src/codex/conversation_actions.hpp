// The page actions on Codex's local conversations: backup, restore (after the user confirms)
// and the sidebar repair, each inside one frame: the history_busy flag, the history-operation
// messages, and Codex stopped first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "codex/app_handle.hpp"
#include "core/result.hpp"

namespace codex {

struct AppState;

// The refusals while a conversation operation, or a switch or start of Codex, runs.
inline constexpr const char* kHistoryBusyText = "对话备份/恢复正在进行，请等待完成。";
inline constexpr const char* kOperationBusyText = "正在切换或启动 Codex，请等待完成。";
inline constexpr const char* kRestoreConfirmTitle = "恢复本地对话";
inline constexpr const char* kRestoreConfirmText = "将从最新的 Brisant 备份合并恢复缺失对话。继续前会自动创建安全备份。";

// "backup-conversations", "restore-conversations" or "repair-conversation-sidebar". The
// history_busy flag is taken by compare-and-swap first (before the restore's confirmation); a
// flag already taken is a success with the busy toast. A refused confirmation is a success with
// no message; every other outcome clears the flag and sends history-operation busy false before
// it returns.
core::Status run_conversation_action(const AppHandle& app, AppState& state, std::string_view action);

// Shows conversations hidden as archived again: resets the archive column ("archived" or
// "is_archived", any letter case) of the threads table in state_5.sqlite. The number of rows
// changed.
core::Result<std::int64_t> repair_conversation_sidebar(const std::filesystem::path& codex_home);

}  // namespace codex
