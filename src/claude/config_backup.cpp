#include "claude/config_backup.hpp"

#include <cerrno>
#include <cstdio>

#include "claude/app_state.hpp"
#include "core/files.hpp"
#include "platform/keychain.hpp"

namespace claude {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWriteLocked = "macOS 钥匙串暂时不可用，请解锁后重试。";
constexpr const char* kDeleteLocked = "无法清除 macOS 钥匙串中的配置，请解锁后重试。";

// The outcome's own text (a test-mode file's failure, a keychain that did not answer) when it has one.
core::Status keychain_write(const std::string& data) {
    account::KeychainOutcome out = account::write_claude_keychain(kClaudeTokenAccount, data);
    if (out.ok()) return {};
    return core::fail(!out.error.empty() ? out.error : kWriteLocked);
}

core::Status keychain_remove() {
    account::KeychainOutcome out = account::delete_claude_keychain(kClaudeTokenAccount);
    if (out.ok() || out.status == platform::kKeychainItemNotFound) return {};
    return core::fail(!out.error.empty() ? out.error : kDeleteLocked);
}

}  // namespace

const ClaudeKeychain& claude_keychain() {
    static const ClaudeKeychain store{
        [] { return account::read_claude_keychain_status(kClaudeTokenAccount); },
        keychain_write,
        keychain_remove,
    };
    return store;
}

core::Status apply_claude_file_change(const fs::path& path, const std::optional<std::string>& content) {
    if (content) return claude_write_atomic(path, *content);
    if (::remove(path.c_str()) == 0 || errno == ENOENT) return {};
    return core::fail(core::os_error_text(errno));
}

core::Status backup_claude_config(const std::vector<ClaudeFileChange>& changes,
                                  const ClaudeKeychainInstruction& instruction, const ClaudeKeychain& keychain) {
    std::vector<std::optional<std::string>> before;
    before.reserve(changes.size());
    for (const auto& change : changes) {
        auto bytes = core::read_file_status(change.path);
        if (bytes) {
            before.emplace_back(std::move(*bytes));
        } else if (bytes.kind() == core::ErrorKind::NotFound) {
            before.emplace_back(std::nullopt);
        } else {
            return core::fail(bytes.error());
        }
    }
    // An item that may exist but cannot be read now could not be put back after a failure: the
    // change waits until the keychain is unlocked.
    auto item = keychain.read();
    if (!item && item.kind() != core::ErrorKind::NotFound) {
        return core::fail(instruction ? kWriteLocked : kDeleteLocked);
    }

    // The item is the last step, so a roll-back never has to put it back: it is only ever
    // restored by not having been written. (Writing the old value back after a refused write
    // could only fail the same way, or delete an item that could not be read.)
    auto roll_back = [&](std::size_t applied, const std::string& error) -> core::Status {
        bool incomplete = false;
        for (std::size_t i = applied; i-- > 0;)
            if (!apply_claude_file_change(changes[i].path, before[i])) incomplete = true;
        if (incomplete) return core::fail(error + "；配置恢复未完成，请检查文件权限。");
        return core::fail(error);
    };

    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (auto applied = apply_claude_file_change(changes[i].path, changes[i].content); !applied)
            return roll_back(i, applied.error());
    }
    auto stored = instruction ? keychain.write(*instruction) : keychain.remove();
    if (!stored) return roll_back(changes.size(), stored.error());
    return {};
}

}  // namespace claude
