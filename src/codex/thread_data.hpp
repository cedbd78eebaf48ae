// Codex's own conversation files as the injected page scripts see them: how full a thread's
// context is (read from the tail of its session logs) and removing a thread's local data
// (its session files and its lines in the session index). Both run on a worker thread while
// Codex itself may be writing the same files; nothing is locked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json_fwd.hpp"
#include "core/result.hpp"

namespace codex {

// The most of a session file's tail that is examined.
inline constexpr std::uintmax_t kSessionTailBytes = 1048576;
// Hexadecimal digits of a whole thread id; a shorter id cannot name one thread.
inline constexpr std::size_t kThreadIdHexDigits = 32;

// The id lower-cased (full Unicode) keeping only "-", 0-9 and a-f, in order; may be empty.
std::string sanitize_thread_id(std::string_view thread_id);

// A non-negative integer number, or a text of decimal digits after at most one "+" that fits
// 64 bits; anything else (absent, negative, fractional, other text, overflow) is 0.
std::uint64_t json_u64(const core::Json* value);

// {ok, available: true, threadId (as passed in), usedTokens, contextWindow} from the newest
// session log of the thread that records a context window (the last such line of its last
// 1 MiB wins); without a session file of its own, the newest session file of any thread answers
// with threadId "". Never fails: unreadable files are passed over, and nothing found is
// {ok: true, available: false}.
core::Json thread_context_usage(const std::filesystem::path& codex_home, std::string_view thread_id);

// Removes every session file (below "sessions" and "archived_sessions") whose name contains
// the sanitised id, and the index lines of "session_index.jsonl" whose `id` member is that
// thread's id (a line that merely mentions the id, in another thread's name, is kept):
// {ok: removed != 0, removed}. An id that is not a whole thread id (fewer than 32 hexadecimal
// digits once sanitised) is refused with {ok: false, error: "thread_missing"}, because the
// name match would otherwise take other threads' files with it. The first removal, read or
// write failure ends the operation with its text; what was removed before stays removed.
core::Result<core::Json> delete_thread_data(const std::filesystem::path& codex_home, std::string_view thread_id);

}  // namespace codex
