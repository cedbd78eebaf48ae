// The program's keychain items, one wrapper per service. Each wrapper decides between the
// keychain and its test-mode file:
//   session            top.quenvar.morvelpro / session-v3   test: $MORVEL_TEST_APPDATA/account/session.json
//   codex_keychain     top.quenvar.brisant                  test: $MORVEL_TEST_APPDATA/codex/keychain/<account>
//   zcode_keychain     top.quenvar.tamblin                  test: $MORVEL_TEST_APPDATA/zcode/keychain/<account>
//   claude_keychain    top.quenvar.ostrel                   test: $OSTREL_TEST_APPDATA/test-<account>.json
//                      (without it, in test mode: $MORVEL_TEST_APPDATA/claude/test-<account>.json)
// In test mode the keychain is never touched; test files are created owner-only (0600).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace account {

inline constexpr const char* kSessionService = "top.quenvar.morvelpro";
inline constexpr const char* kSessionAccount = "session-v3";
inline constexpr const char* kCodexService = "top.quenvar.brisant";
inline constexpr const char* kZcodeService = "top.quenvar.tamblin";
inline constexpr const char* kClaudeService = "top.quenvar.ostrel";
inline constexpr const char* kLegacySessionAccount = "session-v2";

// What a caller says when the keychain did not answer in time (an unlock prompt nobody answered).
inline constexpr const char* kKeychainNoAnswerText = "macOS 钥匙串没有响应，请解锁钥匙串后重试。";

// Outcome of a write or delete. `status` is the keychain status (0 success; in test mode 0, or
// platform::kKeychainItemNotFound for deleting a missing file, or platform::kKeychainFailure);
// `error` holds the file system's text when a test-mode file operation failed, or
// kKeychainNoAnswerText when the keychain did not answer; else it is empty. Each caller turns
// any other failure into its own user text.
struct KeychainOutcome {
    int status = 0;
    std::string error;
    bool ok() const { return status == 0; }
};

// A read that tells a missing item from one that cannot be read: the item's bytes, or an error
// of kind NotFound (no such item) or Unreadable (the item may exist: a locked keyring, a refused
// access, a keychain that did not answer, or in test mode a file that exists but cannot be read,
// such as a folder in its place; the text is the file system's, kKeychainNoAnswerText, or the
// keychain's sentence with its status).
using KeychainRead = core::Result<std::string>;

// The shared session item. The write's error is the user text: outside test mode
// "无法保存共享登录，请解锁 macOS 钥匙串后重试。", in test mode the file write's text.
std::optional<std::string> read_session_item();
KeychainRead read_session_item_status();
core::Status write_session_item(const std::string& data);

std::optional<std::string> read_codex_keychain(const std::string& account);
KeychainRead read_codex_keychain_status(const std::string& account);
KeychainOutcome write_codex_keychain(const std::string& account, const std::string& data);
KeychainOutcome delete_codex_keychain(const std::string& account);

std::optional<std::string> read_zcode_keychain(const std::string& account);
KeychainOutcome write_zcode_keychain(const std::string& account, const std::string& data);
KeychainOutcome delete_zcode_keychain(const std::string& account);

std::optional<std::string> read_claude_keychain(const std::string& account);
KeychainRead read_claude_keychain_status(const std::string& account);
KeychainOutcome write_claude_keychain(const std::string& account, const std::string& data);
KeychainOutcome delete_claude_keychain(const std::string& account);

// The test-mode file of an item, or nothing outside test mode (for tests and diagnostics).
std::optional<std::filesystem::path> session_test_file();
std::optional<std::filesystem::path> codex_keychain_test_file(const std::string& account);
std::optional<std::filesystem::path> zcode_keychain_test_file(const std::string& account);
std::optional<std::filesystem::path> claude_keychain_test_file(const std::string& account);

}  // namespace account
