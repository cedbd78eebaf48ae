#include "claude/app_state.hpp"

#include <cerrno>
#include <fstream>

#include "core/files.hpp"
#include "core/url.hpp"

namespace claude {

core::Result<core::Json> read_json_object_or(const std::filesystem::path& path, const core::Json& fallback) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) return fallback;
    std::ifstream in(path, std::ios::binary);
    if (!in) return core::fail(core::os_error_text(errno ? errno : EIO));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    core::Json value;
    try {
        value = core::Json::parse(text);
    } catch (const core::Json::exception&) {
        return core::fail("现有配置文件格式异常，请检查后重试。");
    }
    if (!value.is_object()) return core::fail("现有配置文件格式异常，请检查后重试。");
    return value;
}

core::Status write_claude_json(const std::filesystem::path& path, const core::Json& value) {
    return core::write_atomic(path, value.dump(2, ' ', false, core::Json::error_handler_t::replace),
                              core::FileMode::Secret);
}

core::Result<std::shared_ptr<AppState>> create_claude_app_state(const std::filesystem::path& data_dir,
                                                                 std::shared_ptr<account::AccountStore> account) {
    if (auto made = core::ensure_dir(data_dir); !made) return core::fail(made.error());
    auto settings = read_json_object_or(data_dir / "settings.json", core::Json::object());
    if (!settings) return core::fail(settings.error());
    core::Json object = std::move(*settings);
    const core::Json* base = core::json_get(object, "baseUrl");
    if (!base || !base->is_string()) object["baseUrl"] = account::kDefaultServiceUrl;
    const core::Json* user = core::json_get(object, "username");
    if (!user || !user->is_string()) object["username"] = "";
    // The stored address must be usable; it is kept as written.
    if (auto checked = core::normalize_service_url(object["baseUrl"].get<std::string>()); !checked)
        return core::fail(checked.error());
    auto state = std::make_shared<AppState>();
    state->data_dir = data_dir;
    state->account = std::move(account);
    state->settings = std::move(object);
    return state;
}

}  // namespace claude
