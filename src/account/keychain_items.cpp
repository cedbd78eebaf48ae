/*
 * Sends each keychain item either to a file under a test-mode root or to the platform keychain,
 * choosing on every call. When the item's test-file function yields a path, only that file is
 * read, written or removed; otherwise the platform keychain is called. The private helpers make
 * that split and turn platform statuses into KeychainOutcome or KeychainRead. The public wrappers
 * only supply the service, the account and the test file. Test files are written atomically with
 * core::FileMode::Secret.
 */
#include "account/keychain_items.hpp"

#include <cstdlib>
#include <system_error>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "platform/keychain.hpp"

namespace account {
namespace fs = std::filesystem;
namespace {

// Gives <test root>/<folder>/keychain/<account>, so folder "codex" and account "a" give
// root/codex/keychain/a. With no test root it gives nothing, and the caller falls through to the
// real keychain.
std::optional<fs::path> morvel_file(const char* folder, const std::string& account) {
    auto root = core::test_appdata_dir();
    if (!root) return std::nullopt;
    return *root / folder / "keychain" / account;
}

// The Claude side keeps its own test root, which the program sets at start to the "claude"
// folder of MORVEL_TEST_APPDATA. When only MORVEL_TEST_APPDATA is set (a caller that did not go
// through start-up), that same folder is used, so the keychain is never touched in test mode.
std::optional<fs::path> claude_file(const std::string& account) {
    // The account goes into the file name as it stands: account "x" gives "test-x.json".
    // OSTREL_TEST_APPDATA is read from the environment on each call and is checked before the
    // shared root.
    const std::string name = "test-" + account + ".json";
    if (const char* root = std::getenv("OSTREL_TEST_APPDATA")) return fs::path(root) / name;
    if (auto root = core::test_appdata_dir()) return *root / "claude" / name;
    return std::nullopt;
}

KeychainOutcome write_file(const fs::path& file, const std::string& data) {
    // A failed atomic write keeps the file system's text in the outcome, so the caller can show it
    // instead of a generic keychain sentence.
    auto written = core::write_atomic(file, data, core::FileMode::Secret);
    if (written) return {};
    return {platform::kKeychainFailure, written.error()};
}

KeychainOutcome remove_file(const fs::path& file) {
    std::error_code ec;
    // fs::remove returns false with no error code when nothing existed. That maps to the
    // keychain's missing-item status, so delete callers treat both modes alike; a real error
    // carries the OS text.
    if (fs::remove(file, ec)) return {};
    if (!ec) return {platform::kKeychainItemNotFound, {}};
    return {platform::kKeychainFailure, core::os_error_text(ec.value())};
}

// A test-mode file's bytes; only a file that does not exist counts as a missing item.
KeychainRead read_file_status(const fs::path& file) {
    auto read = core::read_file_status(file);
    // NotFound passes through unchanged. Any other failure keeps its text but is relabelled
    // Unreadable.
    if (read || read.kind() == core::ErrorKind::NotFound) return read;
    return core::fail(read.error(), core::ErrorKind::Unreadable);
}

KeychainRead read_item_status(const std::optional<fs::path>& file, const char* service, const std::string& account) {
    if (file) return read_file_status(*file);
    // Outside test mode: Ok moves the bytes out, a missing item becomes NotFound, and no answer
    // uses the shared text. Every other status becomes Unreadable, with the numeric status written
    // into the message.
    platform::KeychainRead read = platform::keychain_read_status(service, account);
    if (read.status == platform::kKeychainOk) return std::move(read.data);
    if (read.status == platform::kKeychainItemNotFound) return core::fail("钥匙串中没有该项目。", core::ErrorKind::NotFound);
    if (read.status == platform::kKeychainNoAnswer) return core::fail(kKeychainNoAnswerText, core::ErrorKind::Unreadable);
    return core::fail("无法读取 macOS 钥匙串（错误 " + std::to_string(read.status) + "），请解锁钥匙串后重试。",
                      core::ErrorKind::Unreadable);
}

std::optional<std::string> read_item(const std::optional<fs::path>& file, const char* service,
                                     const std::string& account) {
    // This variant drops the missing/unreadable distinction; callers that need it use the status
    // form.
    if (file) return core::read_file(*file);
    return platform::keychain_read(service, account);
}

// Only the no-answer status gets a text here. Other non-zero statuses return an empty error, and
// each caller words its own.
KeychainOutcome keychain_outcome(int status) {
    if (status == platform::kKeychainNoAnswer) return {status, kKeychainNoAnswerText};
    return {status, {}};
}

KeychainOutcome write_item(const std::optional<fs::path>& file, const char* service, const std::string& account,
                           const std::string& data) {
    if (file) return write_file(*file, data);
    return keychain_outcome(platform::keychain_write(service, account, data));
}

KeychainOutcome delete_item(const std::optional<fs::path>& file, const char* service, const std::string& account) {
    if (file) return remove_file(*file);
    return keychain_outcome(platform::keychain_delete(service, account));
}

}  // namespace

// The session item has one fixed account, so its test file is a single path:
// <root>/account/session.json.
std::optional<fs::path> session_test_file() {
    auto root = core::test_appdata_dir();
    if (!root) return std::nullopt;
    return *root / "account" / "session.json";
}
std::optional<fs::path> codex_keychain_test_file(const std::string& account) { return morvel_file("codex", account); }
std::optional<fs::path> zcode_keychain_test_file(const std::string& account) { return morvel_file("zcode", account); }
std::optional<fs::path> claude_keychain_test_file(const std::string& account) { return claude_file(account); }

std::optional<std::string> read_session_item() {
    return read_item(session_test_file(), kSessionService, kSessionAccount);
}

KeychainRead read_session_item_status() {
    return read_item_status(session_test_file(), kSessionService, kSessionAccount);
}

// In test mode, or when the keychain left a text (no answer), that text becomes the error. Any
// other keychain failure gets the generic unlock sentence.
core::Status write_session_item(const std::string& data) {
    auto file = session_test_file();
    KeychainOutcome out = write_item(file, kSessionService, kSessionAccount, data);
    if (out.ok()) return {};
    if (file || !out.error.empty()) return core::fail(out.error);
    return core::fail("无法保存共享登录，请解锁 macOS 钥匙串后重试。");
}

// The test file is looked up again on each call and nothing is cached here, so the same wrapper
// can reach the file or the keychain depending on the environment at that moment.
std::optional<std::string> read_codex_keychain(const std::string& account) {
    return read_item(codex_keychain_test_file(account), kCodexService, account);
}
KeychainRead read_codex_keychain_status(const std::string& account) {
    return read_item_status(codex_keychain_test_file(account), kCodexService, account);
}
KeychainOutcome write_codex_keychain(const std::string& account, const std::string& data) {
    return write_item(codex_keychain_test_file(account), kCodexService, account, data);
}
KeychainOutcome delete_codex_keychain(const std::string& account) {
    return delete_item(codex_keychain_test_file(account), kCodexService, account);
}

std::optional<std::string> read_zcode_keychain(const std::string& account) {
    return read_item(zcode_keychain_test_file(account), kZcodeService, account);
}
KeychainOutcome write_zcode_keychain(const std::string& account, const std::string& data) {
    return write_item(zcode_keychain_test_file(account), kZcodeService, account, data);
}
KeychainOutcome delete_zcode_keychain(const std::string& account) {
    return delete_item(zcode_keychain_test_file(account), kZcodeService, account);
}

std::optional<std::string> read_claude_keychain(const std::string& account) {
    return read_item(claude_keychain_test_file(account), kClaudeService, account);
}
KeychainRead read_claude_keychain_status(const std::string& account) {
    return read_item_status(claude_keychain_test_file(account), kClaudeService, account);
}
KeychainOutcome write_claude_keychain(const std::string& account, const std::string& data) {
    return write_item(claude_keychain_test_file(account), kClaudeService, account, data);
}
KeychainOutcome delete_claude_keychain(const std::string& account) {
    return delete_item(claude_keychain_test_file(account), kClaudeService, account);
}

}  // namespace account
