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
#include <string>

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
};

struct AppState {
    std::filesystem::path data_dir;
    core::HttpClient client{core::HttpClientOptions{std::chrono::seconds(45), std::chrono::seconds(10), 0}};
    std::shared_ptr<account::AccountStore> account;
    std::mutex settings_lock;
    core::Json settings = core::Json::object();  // baseUrl, username and any other members, in file order
    std::atomic<bool> busy_flag{false};
    std::atomic<bool> awaiting_browser_download{false};
};

// The file as a JSON object: a missing file gives `fallback`; another read failure its text (kind
// Unreadable; a pipe or device is refused without blocking); anything but an object
// "现有配置文件格式异常，请检查后重试。" (kind Damaged).
core::Result<core::Json> read_json_object_or(const std::filesystem::path& path, const core::Json& fallback);
// Pretty JSON (two spaces, keys in stored order) written atomically, owner-only.
core::Status write_claude_json(const std::filesystem::path& path, const core::Json& value);

// The module state for the data folder: reads settings.json and fills in a missing, mistyped or
// unusable baseUrl (the account server's default) and username (""). A settings file that cannot
// be read or parsed gives those defaults and is left alone; the start goes on.
core::Result<std::shared_ptr<AppState>> create_claude_app_state(const std::filesystem::path& data_dir,
                                                                 std::shared_ptr<account::AccountStore> account);

}  // namespace claude
