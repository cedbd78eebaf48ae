// Codex's own files: where they live, reading them for a rewrite, the capture of a ChatGPT
// login, and official mode. Both modes replace their files as one change (core::replace_files).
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

// The text of config.toml in `codex_home` for reading only (the one-time official-mode
// detection); empty on any read error. Writers use read_codex_config (config_file.hpp), which
// refuses what it cannot read.
std::string read_codex_config_text(const std::filesystem::path& codex_home);

// The bytes of auth.json in `codex_home`; none when there is no such file. Refused (kind
// Unreadable, the text names the file) when it exists but cannot be read: it may hold a ChatGPT
// login that could then be neither kept nor saved, so neither mode writes over it.
core::Result<std::optional<std::string>> read_codex_auth(const std::filesystem::path& codex_home);

// Whether auth.json content is Codex's own ChatGPT login: JSON with auth_mode "chatgpt" (any
// ASCII case) or a non-empty `tokens` object.
bool is_chatgpt_auth(std::string_view bytes);

// Copies a ChatGPT login from auth.json into officialAuthBase64 (memory only). Returns whether
// the stored text changed.
bool remember_official_auth(VaultState& v);

// Writes official mode into the Codex folder (config.toml without route keys, auth.json with the
// current or, with `restore`, the saved ChatGPT login, or no auth.json at all). Refused, with
// nothing written, when auth.json or config.toml cannot be read or the edit does not check out.
// Call with the vault lock held.
core::Status apply_official_mode(const VaultState& v, bool restore);

}  // namespace codex
