// The ZCode module's state: its settings (relay address and last user name) in settings.json,
// the HTTP client of its relay requests, the shared account and the busy flag of its long
// operations; and what the ZCode side lends from the application around it.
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
#include "core/json_fwd.hpp"
#include "core/result.hpp"
#include "modkit/window_command.hpp"

namespace zcode {

struct Settings {
    std::string base_url = account::kDefaultServiceUrl;
    std::string username;
};

using modkit::WindowCommand;

// What the ZCode side needs of the application: its page's host-message event
// ("tamblin:host-message"), the main window and the payment window.
struct AppHandle {
    std::function<core::Status(const core::Json& message)> emit;
    // A missing main window is success; the error is the platform's text.
    std::function<core::Status(WindowCommand command)> window;
    account::PaymentWindowOpener open_payment_window;
};

// How a restart waits for ZCode to quit: this many checks, this long between them.
struct QuitWait {
    int checks = 30;
    std::chrono::milliseconds interval{500};
};

struct AppState : std::enable_shared_from_this<AppState> {
    std::filesystem::path settings_path;
    core::HttpClient client{core::HttpClientOptions{std::chrono::seconds(45), std::chrono::seconds(10), 10}};
    std::shared_ptr<account::AccountStore> account;
    std::mutex settings_lock;
    Settings settings;
    std::atomic<bool> busy_flag{false};
    QuitWait quit_wait;

    Settings settings_copy() {
        std::lock_guard lock(settings_lock);
        return settings;
    }
};

// Settings from the file: an object or a two-element array; missing members take the defaults;
// an unreadable file, bad JSON or trailing text gives the defaults.
Settings load_zcode_settings(const std::filesystem::path& path);
// Pretty JSON (baseUrl, username) written atomically.
core::Status save_zcode_settings(const std::filesystem::path& path, const Settings& settings);
// The saved login password: a non-empty one is stored (the failure is the system's text), an
// empty one removes the item (its outcome ignored).
core::Status save_zcode_password(const std::string& password);
// The saved password, empty when missing, unreadable or not UTF-8.
std::string read_zcode_password();

// The module state for the data folder (created when missing).
core::Result<std::shared_ptr<AppState>> create_zcode_app_state(const std::filesystem::path& data_dir,
                                                               std::shared_ptr<account::AccountStore> account);

}  // namespace zcode
