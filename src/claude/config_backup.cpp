#include "claude/config_backup.hpp"

#include "claude/app_state.hpp"
#include "core/files.hpp"
#include "platform/keychain.hpp"

namespace claude {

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

core::Status backup_claude_config(const std::vector<ClaudeFileChange>& changes,
                                  const ClaudeKeychainInstruction& instruction, const ClaudeKeychain& keychain) {
    // A target that exists but cannot be read (no access, a folder) is refused with the system's
    // words before anything changes.
    for (const auto& change : changes) {
        auto bytes = core::read_file_status(change.path);
        if (!bytes && bytes.kind() != core::ErrorKind::NotFound) return core::fail(bytes.error());
    }
    // An item that may exist but cannot be read now could not be put back after a failure: the
    // change waits until the keychain is unlocked.
    auto item = keychain.read();
    if (!item && item.kind() != core::ErrorKind::NotFound) {
        return core::fail(instruction ? kWriteLocked : kDeleteLocked);
    }

    // Each file is set aside and, on a failure, put back itself: its bytes, mode and links as
    // they were. The item is the last step, so a roll-back never has to put it back: it is only
    // ever restored by not having been written. (Writing the old value back after a refused
    // write could only fail the same way, or delete an item that could not be read.)
    std::vector<core::FileChange> files;
    files.reserve(changes.size());
    for (const auto& change : changes) files.push_back({change.path, change.content, core::FileMode::Secret});
    bool incomplete = false;
    core::ReplaceOptions options;
    options.finish = [&] { return instruction ? keychain.write(*instruction) : keychain.remove(); };
    options.put_back_incomplete = &incomplete;
    auto done = core::replace_files(files, options);
    if (done) return {};
    if (incomplete) return core::fail(done.error() + "；配置恢复未完成，请检查文件权限。");
    return done;
}

}  // namespace claude
