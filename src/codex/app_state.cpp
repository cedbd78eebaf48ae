#include "codex/app_state.hpp"

#include <limits>

#include "account/keychain_items.hpp"
#include "account/panel_actions.hpp"
#include "account/store.hpp"
#include "codex/codex_files.hpp"
#include "codex/session_files.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "modkit/quit_gate.hpp"
#include "platform/keychain.hpp"

namespace codex {

namespace fs = std::filesystem;
using core::Json;

Settings default_codex_settings() {
    Settings s;
    s.base_url = account::kDefaultServiceUrl;
    s.username = "";
    s.debug_port = kDefaultCodexDebugPort;
    return s;
}

std::optional<Settings> parse_codex_settings(std::string_view text) {
    // A key given twice makes the file ambiguous: discarded like any other damage.
    auto read = core::read_json(text, core::JsonKeys::Unique);
    if (!read || !read->is_object()) return std::nullopt;
    const Json& j = *read;

    Settings s = default_codex_settings();
    if (auto it = j.find("baseUrl"); it != j.end()) {
        if (!it->is_string()) return std::nullopt;
        s.base_url = it->get<std::string>();
    }
    if (auto it = j.find("username"); it != j.end()) {
        if (!it->is_string()) return std::nullopt;
        s.username = it->get<std::string>();
    }
    if (auto it = j.find("debugPort"); it != j.end()) {
        std::int64_t port = -1;
        if (it->is_number_unsigned()) {
            auto u = it->get<std::uint64_t>();
            if (u <= std::numeric_limits<std::uint16_t>::max()) port = static_cast<std::int64_t>(u);
        } else if (it->is_number_integer()) {
            port = it->get<std::int64_t>();
        }
        if (port < 0 || port > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
        s.debug_port = static_cast<std::uint16_t>(port);
    }
    return s;
}

Settings load_codex_settings(const fs::path& file) {
    auto text = core::read_file(file);
    if (!text) return default_codex_settings();
    auto parsed = parse_codex_settings(*text);
    return parsed ? *parsed : default_codex_settings();
}

std::uint16_t usable_debug_port(std::int64_t port) {
    if (port >= 1024 && port <= 65535) return static_cast<std::uint16_t>(port);
    return kDefaultCodexDebugPort;
}

Settings AppState::settings_copy() {
    std::lock_guard lock(settings_lock);
    return settings;
}

core::Result<std::shared_ptr<AppState>> create_codex_app_state(const fs::path& data_dir) {
    auto state = std::make_shared<AppState>();
    state->data_dir = data_dir;
    state->settings = load_codex_settings(state->settings_file());
    state->account = account::shared_account_store();
    state->vault.state = load_vault_state();
    auto home = codex_user_home();
    if (!home) return core::fail(home.error());
    state->codex_home = *home / ".codex";
    state->backup_dir = state->codex_home / "backups" / "brisant-conversations";
    // A conversation operation or a launcher operation keeps the program from quitting.
    modkit::register_busy_state("codex", state, [](const AppState& s) {
        return s.history_busy.load() || s.operation_busy.load();
    });
    return state;
}

std::vector<core::SweepFolder> codex_written_folders(const AppState& state) {
    std::vector<core::SweepFolder> folders{{state.codex_home, false}};
    for (const char* trees : kSessionFolders) folders.push_back({state.codex_home / trees, true});
    folders.push_back({state.backup_dir, false});
    return folders;
}

std::string read_saved_password() {
    auto data = account::read_codex_keychain(kSavedPasswordAccount);
    if (!data) return "";
    // Data that is not UTF-8 is not a password the page could show.
    if (core::utf8_valid(*data) != *data) return "";
    return *data;
}

core::Status write_saved_password(const std::string& password) {
    auto outcome = account::write_codex_keychain(kSavedPasswordAccount, password);
    if (outcome.ok()) return {};
    return core::fail(outcome.error.empty() ? keychain_status_text(outcome.status) : outcome.error);
}

void delete_saved_password() { (void)account::delete_codex_keychain(kSavedPasswordAccount); }

}  // namespace codex
