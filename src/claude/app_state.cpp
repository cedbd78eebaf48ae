/*
 * Resolves the Claude module's home, folders and settings, and builds its shared AppState. When
 * OSTREL_TEST_APPDATA is set, it moves both the user home (to its "home" folder) and the
 * applications folder under that root. create_claude_app_state reads settings.json leniently and
 * repairs a missing or unusable baseUrl or username. It then derives every Claude path from the
 * home and registers a busy check named "claude" with the quit gate. JSON is written through an
 * atomic write in secret file mode.
 */
#include "claude/app_state.hpp"

#include <cstdlib>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "modkit/quit_gate.hpp"
#include "platform/folders.hpp"

namespace claude {

namespace fs = std::filesystem;

std::optional<fs::path> ostrel_test_appdata_dir() {
    const char* root = std::getenv("OSTREL_TEST_APPDATA");
    if (!root) return std::nullopt;
    return fs::path(root);
}

core::Result<fs::path> claude_user_home() {
    // The test root takes precedence over the real home: with OSTREL_TEST_APPDATA=/tmp/t the home
    // is /tmp/t/home.
    if (auto root = ostrel_test_appdata_dir()) return *root / "home";
    if (auto home = core::home_dir()) return *home;
    return core::fail("无法确定用户目录。");
}

fs::path claude_system_applications_dir() {
    if (auto root = ostrel_test_appdata_dir()) return *root / "Applications";
    return platform::system_applications_dir();
}

core::HttpClientOptions claude_client_options() {
    core::HttpClientOptions options;
    options.total_timeout = std::chrono::seconds(45);
    options.connect_timeout = std::chrono::seconds(10);
    options.max_redirects = 0;
    options.refuse_foreign_redirects = true;
    return options;
}

core::Status claude_write_atomic(const fs::path& path, std::string_view bytes) {
    return core::write_atomic(path, bytes, core::FileMode::Secret);
}

core::Result<core::Json> read_json_object_or(const std::filesystem::path& path, const core::Json& fallback) {
    auto text = core::read_file_status(path);
    if (!text) {
        // A missing file is not an error and yields the fallback. Any other read failure returns
        // as Unreadable, and an unparsable or non-object body returns as Damaged.
        if (text.kind() == core::ErrorKind::NotFound) return fallback;
        return core::fail(text.error(), core::ErrorKind::Unreadable);
    }
    auto value = core::read_json(*text);
    if (!value || !value->is_object())
        return core::fail("现有配置文件格式异常，请检查后重试。文件位置：" + core::utf8_valid(path.string()),
                          core::ErrorKind::Damaged);
    return std::move(*value);
}

core::Status write_claude_json(const std::filesystem::path& path, const core::Json& value) {
    // Output uses two-space indentation and leaves non-ASCII text unescaped; invalid UTF-8 is
    // replaced rather than raising an error.
    return claude_write_atomic(path, value.dump(2, ' ', false, core::Json::error_handler_t::replace));
}

core::Result<std::shared_ptr<AppState>> create_claude_app_state(const fs::path& data_dir,
                                                                 std::shared_ptr<account::AccountStore> account) {
    // This overload resolves the home first and fails with its error when neither the test root
    // nor a user home is known.
    auto home = claude_user_home();
    if (!home) return core::fail(home.error());
    return create_claude_app_state(*home, data_dir, std::move(account));
}

core::Result<std::shared_ptr<AppState>> create_claude_app_state(const fs::path& home, const fs::path& data_dir,
                                                                 std::shared_ptr<account::AccountStore> account) {
    // Unlike a bad settings file, a data directory that cannot be created stops the state from
    // being built.
    if (auto made = core::ensure_dir(data_dir); !made) return core::fail(made.error());
    // A settings file that cannot be read or parsed gives the defaults and is left as it is: the
    // Claude side must not keep the whole program (and the other modules) from starting.
    auto settings = read_json_object_or(data_dir / "settings.json", core::Json::object());
    core::Json object = settings ? std::move(*settings) : core::Json::object();
    const core::Json* base = core::json_get(object, "baseUrl");
    // A missing or non-string baseUrl becomes the default address, and a missing or non-string
    // username becomes empty, so both can later be read as strings.
    if (!base || !base->is_string()) object["baseUrl"] = account::kDefaultServiceUrl;
    const core::Json* user = core::json_get(object, "username");
    if (!user || !user->is_string()) object["username"] = "";
    // A usable stored address is kept as written; one that is not counts as missing.
    if (!core::normalize_service_url(object["baseUrl"].get<std::string>())) object["baseUrl"] = account::kDefaultServiceUrl;
    auto state = std::make_shared<AppState>();
    state->data_dir = data_dir;
    state->home = home;
    // All desktop paths are built under the home's Library/Application Support, so a test home
    // yields test paths; developer settings are tracked for both Claude and Claude-3p.
    const fs::path support = home / "Library/Application Support";
    state->config_library_dir = support / "Claude-3p/configLibrary";
    state->desktop_config_path = support / "Claude-3p/claude_desktop_config.json";
    state->developer_settings_paths = {support / "Claude/developer_settings.json",
                                       support / "Claude-3p/developer_settings.json"};
    state->claude_settings_path = home / ".claude/settings.json";
    state->token_vault_path = data_dir / "token-vault.dat";
    state->account = std::move(account);
    state->settings = std::move(object);
    // An install that only waits for the user's browser download may be left: nothing is lost.
    modkit::register_busy_state("claude", state, [](const AppState& s) {
        return s.busy_flag.load() && !s.awaiting_browser_download.load();
    });
    return state;
}

}  // namespace claude
