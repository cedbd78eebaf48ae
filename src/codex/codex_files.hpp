// Codex's own files: where they live, the two-file replacement with roll-back, the capture of a
// ChatGPT login, and official mode.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace codex {

struct VaultState;

// The Codex-side user home: "codex/home" below the test data root in test mode, otherwise the
// user's home folder. Error "无法确定用户目录。" when there is none.
core::Result<std::filesystem::path> codex_user_home();
// Codex's folder: codex_user_home() / ".codex".
core::Result<std::filesystem::path> codex_home_dir();

// The text of config.toml in `codex_home`; empty on any read error (missing, not UTF-8).
std::string read_codex_config_text(const std::filesystem::path& codex_home);

// Replaces two files as one change: the first is written (or removed when `first_content` is
// empty), then the second. When either step fails both are put back as they were (a file that
// did not exist is removed again, a removed file is renamed back) and the first error is returned. New files are created 0600;
// an existing file keeps its mode.
core::Status write_codex_files(const std::filesystem::path& first_path,
                               const std::optional<std::string>& first_content,
                               const std::filesystem::path& second_path,
                               std::string_view second_content);

// Whether auth.json content is Codex's own ChatGPT login: JSON with auth_mode "chatgpt" (any
// ASCII case) or a non-empty `tokens` object.
bool is_chatgpt_auth(std::string_view bytes);

// Copies a ChatGPT login from auth.json into officialAuthBase64 (memory only). Returns whether
// the stored text changed.
bool remember_official_auth(VaultState& v);

// Writes official mode into the Codex folder (config.toml without route keys, auth.json with the
// current or, with `restore`, the saved ChatGPT login, or no auth.json at all). Call with the
// vault lock held.
core::Status apply_official_mode(const VaultState& v, bool restore);

}  // namespace codex
