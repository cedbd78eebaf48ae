// The Claude module's state: its settings object (relay address, last user name, and whatever
// else the file holds) in settings.json, the HTTP client of its relay requests, the shared
// account and its busy flag; and what the Claude side lends from the application around it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/panel_actions.hpp"
#include "account/store.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "modkit/window_command.hpp"

namespace claude {

using modkit::WindowCommand;

// What the Claude side needs of the application: its page's event ("ostrel:host-message"), the
// main window and the payment window.
struct AppHandle {
    std::function<core::Status(const core::Json& message)> emit;
    // The error is "主窗口不可用。" without a main window, else the platform's text.
    std::function<core::Status(WindowCommand command)> window;
    account::PaymentWindowOpener open_payment_window;
    // Only while the page's self-test handshake is armed (test mode), else empty: hands the page
    // its report script, and performs the window checks of the report.
    std::function<core::Status()> deliver_smoke_report;
    std::function<core::Status(bool ok)> smoke_report;
};

// The options of the Claude side's client: 45 s, no redirects followed, and one to another
// server named as the other pages name it.
core::HttpClientOptions claude_client_options();

struct AppState {
    std::filesystem::path data_dir;
    std::filesystem::path home;                // claude_user_home at start-up
    std::filesystem::path config_library_dir;  // gateway profiles and _meta.json
    std::filesystem::path desktop_config_path;
    std::vector<std::filesystem::path> developer_settings_paths;  // Claude's, then Claude-3p's
    std::filesystem::path claude_settings_path;
    std::filesystem::path token_vault_path;  // an older release's file; only ever deleted
    core::HttpClient client{claude_client_options()};
    std::shared_ptr<account::AccountStore> account;
    std::mutex settings_lock;
    core::Json settings = core::Json::object();  // baseUrl, username and any other members, in file order
    std::atomic<bool> busy_flag{false};
    std::atomic<bool> awaiting_browser_download{false};
    mutable std::atomic<bool> install_log_failing{false};  // the last append to the install log failed
};

// OSTREL_TEST_APPDATA, the Claude side's test root, when set.
std::optional<std::filesystem::path> ostrel_test_appdata_dir();
// The home folder Claude Desktop's files are found in: "home" below the Claude side's test root
// in test mode, else the user's; none gives "无法确定用户目录。".
core::Result<std::filesystem::path> claude_user_home();
// The folder "Applications" of the system: below the Claude side's test root in test mode.
std::filesystem::path claude_system_applications_dir();

// Replaces the file through a temporary file in its folder (owner-only, synced, renamed over
// it; parent folders created; a symbolic link stays one). "文件路径无效。" without a parent.
core::Status claude_write_atomic(const std::filesystem::path& path, std::string_view bytes);

// The file as a JSON object: a missing file gives `fallback`; another read failure its text (kind
// Unreadable; a pipe or device is refused without blocking); anything but an object
// "现有配置文件格式异常，请检查后重试。" (kind Damaged).
core::Result<core::Json> read_json_object_or(const std::filesystem::path& path, const core::Json& fallback);
// A file that exists but does not parse names itself in the error text, so the user knows which
// file was left alone.
// Pretty JSON (two spaces, keys in stored order) written with claude_write_atomic.
core::Status write_claude_json(const std::filesystem::path& path, const core::Json& value);

// The module state for the data folder: reads settings.json and fills in a missing, mistyped or
// unusable baseUrl (the account server's default) and username (""). A settings file that cannot
// be read or parsed gives those defaults and is left alone; the start goes on. Claude Desktop's
// paths are built below `home`.
core::Result<std::shared_ptr<AppState>> create_claude_app_state(const std::filesystem::path& home,
                                                                 const std::filesystem::path& data_dir,
                                                                 std::shared_ptr<account::AccountStore> account);
// The same with claude_user_home (its error ends the creation).
core::Result<std::shared_ptr<AppState>> create_claude_app_state(const std::filesystem::path& data_dir,
                                                                 std::shared_ptr<account::AccountStore> account);

}  // namespace claude
