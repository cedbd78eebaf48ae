/*
 * Reads and writes the ZCode settings file, keeps the login password in the keychain, and builds
 * the shared module state. create_zcode_app_state makes the data folder, loads settings.json into
 * a new state and registers that state's busy flag with the quit gate under "zcode".
 * save_zcode_settings writes the same two members that the loader reads, so a saved record loads
 * back unchanged.
 */
#include "zcode/app_state.hpp"

#include "account/keychain_items.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "modkit/quit_gate.hpp"

namespace zcode {
namespace {

// Every password read, write and delete uses this one keychain item name, so all three reach the
// same item.
constexpr const char* kPasswordAccount = "settings-password-v2";

// With the library's default strict handler, dumping a JSON string throws on invalid UTF-8, so a
// caught exception means the bytes are not UTF-8.
bool valid_utf8(const std::string& text) {
    try {
        (void)core::Json(text).dump();
        return true;
    } catch (const core::Json::exception&) {
        return false;
    }
}

}  // namespace

Settings load_zcode_settings(const std::filesystem::path& path) {
    Settings out;
    auto text = core::read_file(path);
    if (!text) return out;
    auto read = core::read_json(*text);  // anything after the value but white space is an error
    if (!read) return out;
    const core::Json& value = *read;
    const core::Json* base = nullptr;
    const core::Json* user = nullptr;
    if (value.is_object()) {
        base = core::json_get(value, "baseUrl");
        user = core::json_get(value, "username");
    } else if (value.is_array() && value.size() == 2) {
        base = &value[0];
        user = &value[1];
    } else {
        return out;
    }
    // A member of another type makes the record unreadable as a whole, as a typed reader would.
    if ((base && !base->is_string()) || (user && !user->is_string())) return Settings{};
    if (base) out.base_url = base->get<std::string>();
    if (user) out.username = user->get<std::string>();
    return out;
}

core::Status save_zcode_settings(const std::filesystem::path& path, const Settings& settings) {
    core::Json record = core::Json::object();
    record["baseUrl"] = settings.base_url;
    record["username"] = settings.username;
    // The record is indented by 2 and non-ASCII text is kept as is; with the replace handler,
    // invalid UTF-8 in a setting is replaced instead of making the dump throw.
    return core::write_atomic(path, record.dump(2, ' ', false, core::Json::error_handler_t::replace),
                              core::FileMode::Normal, "tamblin");
}

core::Status save_zcode_password(const std::string& password) {
    if (password.empty()) {
        (void)account::delete_zcode_keychain(kPasswordAccount);
        return {};
    }
    auto outcome = account::write_zcode_keychain(kPasswordAccount, password);
    if (outcome.ok()) return {};
    // When the system gives no text, the message names the keychain status number instead.
    return core::fail(outcome.error.empty() ? "无法保存登录密码（钥匙串错误 " + std::to_string(outcome.status) + "）。"
                                            : outcome.error);
}

std::string read_zcode_password() {
    auto data = account::read_zcode_keychain(kPasswordAccount);
    // A missing item and bytes that are not UTF-8 both give the empty string, which callers read
    // as no saved password.
    if (!data || !valid_utf8(*data)) return "";
    return *data;
}

core::Result<std::shared_ptr<AppState>> create_zcode_app_state(const std::filesystem::path& data_dir,
                                                               std::shared_ptr<account::AccountStore> account) {
    if (auto made = core::ensure_dir(data_dir); !made) return core::fail(made.error());
    auto state = std::make_shared<AppState>();
    state->settings_path = data_dir / "settings.json";
    state->account = std::move(account);
    state->settings = load_zcode_settings(state->settings_path);
    // The lambda reads only busy_flag, which is the flag the dispatcher's rules point at, so a
    // check under "zcode" sees long actions while they run.
    modkit::register_busy_state("zcode", state, [](const AppState& s) { return s.busy_flag.load(); });
    return state;
}

}  // namespace zcode
