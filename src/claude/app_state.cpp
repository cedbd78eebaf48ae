#include "claude/app_state.hpp"

#include "core/files.hpp"
#include "core/url.hpp"
#include "modkit/quit_gate.hpp"

namespace claude {

core::Result<core::Json> read_json_object_or(const std::filesystem::path& path, const core::Json& fallback) {
    auto text = core::read_file_status(path);
    if (!text) {
        if (text.kind() == core::ErrorKind::NotFound) return fallback;
        return core::fail(text.error(), core::ErrorKind::Unreadable);
    }
    core::Json value = core::Json::parse(*text, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return core::fail("现有配置文件格式异常，请检查后重试。", core::ErrorKind::Damaged);
    return value;
}

core::Status write_claude_json(const std::filesystem::path& path, const core::Json& value) {
    return core::write_atomic(path, value.dump(2, ' ', false, core::Json::error_handler_t::replace),
                              core::FileMode::Secret);
}

core::Result<std::shared_ptr<AppState>> create_claude_app_state(const std::filesystem::path& data_dir,
                                                                 std::shared_ptr<account::AccountStore> account) {
    if (auto made = core::ensure_dir(data_dir); !made) return core::fail(made.error());
    // A settings file that cannot be read or parsed gives the defaults and is left as it is: the
    // Claude side must not keep the whole program (and the other modules) from starting.
    auto settings = read_json_object_or(data_dir / "settings.json", core::Json::object());
    core::Json object = settings ? std::move(*settings) : core::Json::object();
    const core::Json* base = core::json_get(object, "baseUrl");
    if (!base || !base->is_string()) object["baseUrl"] = account::kDefaultServiceUrl;
    const core::Json* user = core::json_get(object, "username");
    if (!user || !user->is_string()) object["username"] = "";
    // A usable stored address is kept as written; one that is not counts as missing.
    if (!core::normalize_service_url(object["baseUrl"].get<std::string>())) object["baseUrl"] = account::kDefaultServiceUrl;
    auto state = std::make_shared<AppState>();
    state->data_dir = data_dir;
    state->account = std::move(account);
    state->settings = std::move(object);
    // An install that only waits for the user's browser download may be left: nothing is lost.
    modkit::register_busy_state("claude", state, [](const AppState& s) {
        return s.busy_flag.load() && !s.awaiting_browser_download.load();
    });
    return state;
}

}  // namespace claude
