// Several files of Claude Desktop and the Claude keychain item (top.quenvar.ostrel /
// tokens-native-v1, the imported route list) changed as one unit: what they held before is kept
// in memory, and any failure puts every file and the item back.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "account/keychain_items.hpp"
#include "core/result.hpp"

namespace claude {

inline constexpr const char* kClaudeTokenAccount = "tokens-native-v1";

// A file's new bytes, or none to delete it.
struct ClaudeFileChange {
    std::filesystem::path path;
    std::optional<std::string> content;
};

// The item's new text, or none to delete it.
using ClaudeKeychainInstruction = std::optional<std::string>;

// The item's store. The defaults are the program's keychain wrappers (a file below the Claude
// side's test root in test mode); tests put failing ones in their place.
struct ClaudeKeychain {
    std::function<account::KeychainRead()> read;
    std::function<core::Status(const std::string& data)> write;
    std::function<core::Status()> remove;
};
const ClaudeKeychain& claude_keychain();

// Applies the changes in order (a file written ends 0600, a symbolic link keeps pointing at the
// file that gets the bytes; a file that is not there counts as deleted), then the keychain
// instruction. Refused before anything changes when a target exists but cannot be read, or when
// the item exists but cannot be read (a locked keyring: putting it back could not be promised).
// On a failure every file changed so far is put back itself, with its bytes, mode and links (the
// item, changed last, is then still as it was); the error is the failure's text, with
// "；配置恢复未完成，请检查文件权限。" after it when putting back failed too.
core::Status backup_claude_config(const std::vector<ClaudeFileChange>& changes,
                                  const ClaudeKeychainInstruction& instruction,
                                  const ClaudeKeychain& keychain = claude_keychain());

}  // namespace claude
