/*
 * Finds Codex's home folder, reads its auth.json and config.toml, recognizes a ChatGPT login and
 * switches Codex into official mode. apply_official_mode reads both files before touching either,
 * builds the edited config, picks a login, and hands both results to one replace_files call.
 * remember_official_auth keeps a base64 copy of the login in VaultState, which a later call with
 * restore can bring back.
 */
#include "codex/codex_files.hpp"

#include "codex/config_file.hpp"
#include "codex/vault.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace codex {

namespace fs = std::filesystem;

core::Result<fs::path> codex_user_home() {
    // The test data root takes precedence over the real home folder.
    if (auto root = core::test_appdata_dir()) return *root / "codex" / "home";
    if (auto home = core::home_dir()) return *home;
    return core::fail("无法确定用户目录。");
}

core::Result<fs::path> codex_home_dir() {
    auto home = codex_user_home();
    if (!home) return core::fail(home.error());
    return *home / ".codex";
}

std::string read_codex_config_text(const fs::path& codex_home) {
    auto text = core::read_file(codex_home / "config.toml");
    // Text that utf8_valid would alter counts as a read failure, so the caller gets either the
    // file unchanged or an empty string.
    if (!text || core::utf8_valid(*text) != *text) return {};
    return *text;
}

core::Result<std::optional<std::string>> read_codex_auth(const fs::path& codex_home) {
    const fs::path file = codex_home / "auth.json";
    auto bytes = core::read_file_status(file);
    if (bytes) return std::optional<std::string>(std::move(*bytes));
    // A missing file is not an error: it yields an empty optional, unlike an unreadable one.
    if (bytes.kind() == core::ErrorKind::NotFound) return std::optional<std::string>();
    return core::fail("Codex 的登录文件读取失败：" + bytes.error() + "为免丢失其中的登录，未做任何修改。文件位置：" +
                          core::utf8_valid(file.string()),
                      core::ErrorKind::Unreadable);
}

bool is_chatgpt_auth(std::string_view bytes) {
    auto read = core::read_json(bytes);
    if (!read || !read->is_object()) return false;
    const core::Json& j = *read;
    if (const core::Json* mode = core::json_get(j, "auth_mode"); mode && mode->is_string()) {
        std::string m = mode->get<std::string>();
        // Lowercases ASCII only, so "ChatGPT" matches while other bytes stay as they are.
        for (char& c : m) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (m == "chatgpt") return true;
    }
    const core::Json* tokens = core::json_get(j, "tokens");
    // Fallback check: {"tokens":{"id_token":"x"}} passes, while {"tokens":{}} or a string value
    // does not.
    return tokens && tokens->is_object() && !tokens->empty();
}

bool remember_official_auth(VaultState& v) {
    auto bytes = core::read_file(v.codex_home / "auth.json");
    // An unreadable file or one without a ChatGPT login leaves the saved copy untouched and
    // reports no change.
    if (!bytes || !is_chatgpt_auth(*bytes)) return false;
    std::string encoded = core::base64_encode(*bytes);
    bool changed = encoded != v.official_auth_base64;
    v.official_auth_base64 = std::move(encoded);
    return changed;
}

core::Status apply_official_mode(const VaultState& v, bool restore) {
    if (auto st = core::ensure_dir(v.codex_home); !st) return st;

    // Neither file is replaced unless both could be read.
    auto current = read_codex_auth(v.codex_home);
    if (!current) return core::fail(current.error());
    auto config = read_codex_config(v.codex_home);
    if (!config) return core::fail(config.error());
    const fs::path config_path = v.codex_home / "config.toml";
    ConfigEdit edit;
    edit.strip_route_keys = true;
    edit.keys = {{"model_provider", "\"openai\""}, {"model_catalog_json", std::nullopt}};
    add_default_model(edit);
    edit.keys.emplace_back("experimental_bearer_token", std::nullopt);
    edit.custom_provider = std::vector<std::string>{};
    auto text = edit_codex_config(*config, edit, config_path);
    if (!text) return core::fail(text.error());

    std::optional<std::string> login;
    // The login already on disk wins; the saved copy is used only when restore is set and the
    // current file holds no ChatGPT login.
    if (*current && is_chatgpt_auth(**current)) {
        login = std::move(*current);
    } else if (restore && !v.official_auth_base64.empty()) {
        auto saved = core::base64_decode(v.official_auth_base64);
        // A saved copy that fails to decode or is not a ChatGPT login is dropped, leaving login
        // empty so no auth.json is written.
        if (saved && is_chatgpt_auth(*saved)) login = std::move(saved);
    }
    return core::replace_files({{v.codex_home / "auth.json", std::move(login), core::FileMode::Secret},
                                {config_path, std::move(*text), core::FileMode::Normal}});
}

}  // namespace codex
