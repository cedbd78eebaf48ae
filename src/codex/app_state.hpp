// The Codex module's record: everything it keeps between actions, created once at start-up and
// shared by every command task, balance task and DevTools task for the whole run.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex/cdp_session.hpp"
#include "codex/process_control.hpp"
#include "codex/settings_file.hpp"
#include "codex/vault.hpp"
#include "core/http.hpp"
#include "core/result.hpp"
#include "core/stale_files.hpp"

namespace account {
class AccountStore;
}

namespace codex {

// The keychain account (service top.quenvar.brisant) of the Codex page's saved login password.
inline constexpr const char* kSavedPasswordAccount = "settings-password-v2";
inline constexpr std::uint16_t kDefaultCodexDebugPort = 9230;

Settings default_codex_settings();

// Reads settings.json text strictly: a JSON object whose known keys are baseUrl (text),
// username (text) and debugPort (integer 0-65535); unknown keys are ignored and a missing key
// takes its default. Anything else (bad JSON, a wrong type, a duplicated key, trailing text)
// gives nothing, and the caller uses the defaults for all three fields.
std::optional<Settings> parse_codex_settings(std::string_view text);
// The settings of the file, or the defaults when it is missing, unreadable or rejected.
Settings load_codex_settings(const std::filesystem::path& file);

// A usable DevTools port: 1024-65535 stays, anything else becomes 9230. Applied where a port
// enters use (the login form, a launch), never when the file is read.
std::uint16_t usable_debug_port(std::int64_t port);

struct AppState : std::enable_shared_from_this<AppState> {
    std::filesystem::path data_dir;    // holds settings.json
    std::filesystem::path codex_home;  // Codex's own folder (config.toml, auth.json, conversations)
    std::filesystem::path backup_dir;  // conversation backup archives
    core::HttpClient client{core::HttpClientOptions{std::chrono::seconds(30)}};
    std::shared_ptr<account::AccountStore> account;

    std::mutex settings_lock;  // guards `settings` only
    Settings settings;
    SharedVault vault;  // vault.lock guards vault.state
    CdpSessionSlot cdp_session;
    AppPathSlot codex_app_path;

    // A conversation backup, restore or sidebar repair runs (set and cleared by those actions).
    std::atomic<bool> history_busy{false};
    // An exclusive launcher operation runs (taken and released only by the dispatcher).
    std::atomic<bool> operation_busy{false};

    std::filesystem::path settings_file() const { return data_dir / "settings.json"; }
    // A consistent copy taken under the lock.
    Settings settings_copy();
};

// The folders the Codex side writes into besides its data folder: Codex's folder (its
// configuration and login files), the two session trees and the archive folder.
std::vector<core::SweepFolder> codex_written_folders(const AppState& state);

// Builds the record: settings from data_dir/settings.json, the shared account, the vault from
// the keychain, and the Codex folders below the Codex-side home. Fails only when that home
// cannot be determined ("无法确定用户目录。").
core::Result<std::shared_ptr<AppState>> create_codex_app_state(const std::filesystem::path& data_dir);

// The saved login password: the item's text, or "" when it is missing, unreadable or not UTF-8.
std::string read_saved_password();
// Stores the password (an empty one too); the error is a finished sentence.
core::Status write_saved_password(const std::string& password);
// Removes the item; the outcome does not matter to the callers.
void delete_saved_password();

}  // namespace codex
