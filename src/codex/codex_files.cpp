#include "codex/codex_files.hpp"

#include <cerrno>
#include <system_error>

#include "codex/toml_edit.hpp"
#include "codex/vault.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace codex {

namespace fs = std::filesystem;

core::Result<fs::path> codex_user_home() {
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
    if (!text || core::utf8_valid(*text) != *text) return {};
    return *text;
}

namespace {

// What a file held before a two-file change.
struct Before {
    bool existed = false;
    std::optional<std::string> bytes;  // none when it did not exist or could not be read
    fs::perms perms = fs::perms::unknown;
};

Before capture(const fs::path& p) {
    Before b;
    std::error_code ec;
    b.existed = fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
    if (b.existed) {
        b.bytes = core::read_file(p);
        b.perms = fs::status(p, ec).permissions();
    }
    return b;
}

core::Status remove_if_present(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
    if (ec) return core::fail(core::os_error_text(ec.value()));
    return {};
}

// Moves an existing file out of the way (a temporary name in the same folder) instead of
// deleting it, so that a failed change can rename it back even when its bytes could not be read.
// `aside` is set only when there was a file to move.
core::Status set_aside(const fs::path& p, std::optional<fs::path>& aside) {
    std::error_code ec;
    const auto type = fs::symlink_status(p, ec).type();
    if (type == fs::file_type::not_found) return {};
    if (type == fs::file_type::directory) return remove_if_present(p);  // not a file: fails as before
    fs::path temp = p.parent_path() / ("." + p.filename().string() + ".brisant-" + core::uuid_v4() + ".tmp");
    fs::rename(p, temp, ec);
    if (ec) return core::fail(core::os_error_text(ec.value()));
    aside = std::move(temp);
    return {};
}

void roll_back(const fs::path& p, const Before& b) {
    if (b.bytes) {
        // A file the change removed comes back as a new file: give it its old mode again.
        if (core::write_atomic(p, *b.bytes, core::FileMode::Secret) && b.perms != fs::perms::unknown) {
            std::error_code ec;
            fs::permissions(p, b.perms, fs::perm_options::replace, ec);
        }
    } else if (!b.existed) {
        (void)remove_if_present(p);
    }
    // A file that existed but could not be read is Codex's own: it is left alone.
}

}  // namespace

core::Status write_codex_files(const fs::path& first_path,
                               const std::optional<std::string>& first_content,
                               const fs::path& second_path, std::string_view second_content) {
    const Before first_before = capture(first_path);
    const Before second_before = capture(second_path);

    std::optional<fs::path> first_aside;
    core::Status st = first_content
                          ? core::write_atomic(first_path, *first_content, core::FileMode::Secret)
                          : set_aside(first_path, first_aside);
    if (st) st = core::write_atomic(second_path, second_content, core::FileMode::Secret);
    std::error_code ec;
    if (st) {
        if (first_aside) fs::remove(*first_aside, ec);  // the removal is final now
        return st;
    }
    if (first_aside) {
        fs::rename(*first_aside, first_path, ec);
        if (ec) roll_back(first_path, first_before);
    } else {
        roll_back(first_path, first_before);
    }
    roll_back(second_path, second_before);
    return st;
}

bool is_chatgpt_auth(std::string_view bytes) {
    auto j = core::Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    if (const core::Json* mode = core::json_get(j, "auth_mode"); mode && mode->is_string()) {
        std::string m = mode->get<std::string>();
        for (char& c : m) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (m == "chatgpt") return true;
    }
    const core::Json* tokens = core::json_get(j, "tokens");
    return tokens && tokens->is_object() && !tokens->empty();
}

bool remember_official_auth(VaultState& v) {
    auto bytes = core::read_file(v.codex_home / "auth.json");
    if (!bytes || !is_chatgpt_auth(*bytes)) return false;
    std::string encoded = core::base64_encode(*bytes);
    bool changed = encoded != v.official_auth_base64;
    v.official_auth_base64 = std::move(encoded);
    return changed;
}

core::Status apply_official_mode(const VaultState& v, bool restore) {
    if (auto st = core::ensure_dir(v.codex_home); !st) return st;

    std::string text = strip_route_keys(read_codex_config_text(v.codex_home));
    text = set_toml_key(text, "model_provider", "\"openai\"");
    text = remove_toml_key(text, "model_catalog_json");
    text = set_default_model(text);
    text = remove_toml_key(text, "experimental_bearer_token");
    text = replace_custom_provider_table(text, {});

    const fs::path auth_path = v.codex_home / "auth.json";
    std::optional<std::string> login;
    if (auto current = core::read_file(auth_path); current && is_chatgpt_auth(*current)) {
        login = std::move(current);
    } else if (restore && !v.official_auth_base64.empty()) {
        auto saved = core::base64_decode(v.official_auth_base64);
        if (saved && is_chatgpt_auth(*saved)) login = std::move(saved);
    }
    return write_codex_files(auth_path, login, v.codex_home / "config.toml", text);
}

}  // namespace codex
