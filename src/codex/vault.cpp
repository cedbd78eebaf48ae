/*
 * Keeps the program's saved routes and login state as one compact JSON record in the keychain and
 * keeps that record in step with the config folder. load_vault_state reads the record over default
 * folder paths; a record that cannot be read or parsed leaves store_read failed, save_vault_state
 * then refuses to write so stored data is not replaced by defaults, and reload_unread_vault
 * retries the read. Route ids are hashes of the source and the trimmed, lower-cased name, so a
 * route imported again gets the same id. activate_profile and vault_upkeep_at_page_start change
 * the state and save it; vault_snapshot does the same under the SharedVault mutex before emitting
 * routes_message.
 */
#include "codex/vault.hpp"

#include <algorithm>
#include <limits>

#include "account/keychain_items.hpp"
#include "codex/codex_files.hpp"
#include "codex/model_catalog.hpp"
#include "codex/toml_edit.hpp"
#include "codex/unicode_text.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"

namespace codex {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr const char* kDamagedVaultText =
    "钥匙串中保存的 API 令牌记录已损坏，无法读取；为免覆盖已暂停保存。可点击“清空全部令牌并重新导入 8 条 API”重新生成。";

// Only ASCII letters fold, so "Abc" equals "aBC", but bytes of multi-byte UTF-8 must match
// exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
    auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return low(x) == low(y); });
}

// Each reader leaves `out` at its default unless the member is present with the right type.
void read_string(const Json& obj, const char* key, std::string& out) {
    const Json* v = core::json_get(obj, key);
    if (v && v->is_string()) out = v->get<std::string>();
}

void read_bool(const Json& obj, const char* key, bool& out) {
    const Json* v = core::json_get(obj, key);
    if (v && v->is_boolean()) out = v->get<bool>();
}

// Takes signed or unsigned JSON integers within 0..4294967295; a value out of range such as -1 or
// 4294967296, a float, or any other type leaves `out` unchanged.
void read_u32(const Json& obj, const char* key, std::uint32_t& out) {
    const Json* v = core::json_get(obj, key);
    if (!v) return;
    if (v->is_number_unsigned()) {
        auto n = v->get<std::uint64_t>();
        if (n <= std::numeric_limits<std::uint32_t>::max()) out = static_cast<std::uint32_t>(n);
    } else if (v->is_number_integer()) {
        auto n = v->get<std::int64_t>();
        if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) {
            out = static_cast<std::uint32_t>(n);
        }
    }
}

// One line with no indentation; invalid UTF-8 inside strings is replaced rather than making dump
// throw, so a route name with broken bytes can still be saved.
std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// --- record -------------------------------------------------------------------------------

Json profile_to_json(const Profile& p) {
    // These member names must match the keys deserialize_profiles reads; a key renamed on one side
    // only comes back as an empty field.
    return Json{{"id", p.id},
                {"name", p.name},
                {"source", p.source},
                {"sourceId", p.source_id},
                {"endpointUrl", p.endpoint_url},
                {"model", p.model},
                {"reasoningEffort", p.reasoning_effort},
                {"apiKey", p.api_key}};
}

// Only the persisted fields are written: codex_home, cc_switch_db and store_read are left out and
// come from the defaults on every load.
std::string serialize_vault_state(const VaultState& v) {
    Json profiles = Json::array();
    for (const auto& p : v.profiles) profiles.push_back(profile_to_json(p));
    Json j = Json::object();
    j["schemaVersion"] = v.schema_version;
    j["profiles"] = std::move(profiles);
    j["currentProfileId"] = v.current_profile_id;
    j["lastApiProfileId"] = v.last_api_profile_id;
    j["officialMode"] = v.official_mode;
    j["officialAuthBase64"] = v.official_auth_base64;
    j["migrationCompleted"] = v.migration_completed;
    j["retiredProfileNeedsReplacement"] = v.retired_profile_needs_replacement;
    return compact(j);
}

// A non-array yields no profiles, non-object items are skipped, and missing or mistyped members
// stay empty; duplicate ids are kept as they are.
std::vector<Profile> deserialize_profiles(const Json& array) {
    std::vector<Profile> out;
    if (!array.is_array()) return out;
    for (const auto& item : array) {
        if (!item.is_object()) continue;
        Profile p;
        read_string(item, "id", p.id);
        read_string(item, "name", p.name);
        read_string(item, "source", p.source);
        read_string(item, "sourceId", p.source_id);
        read_string(item, "endpointUrl", p.endpoint_url);
        read_string(item, "model", p.model);
        read_string(item, "reasoningEffort", p.reasoning_effort);
        read_string(item, "apiKey", p.api_key);
        out.push_back(std::move(p));
    }
    return out;
}

// Anything that is not a JSON object keeps every stored field at its default and marks store_read
// Damaged, which blocks later saves; keys that are missing keep VaultState's defaults.
VaultState parse_vault_state(std::string_view bytes, const VaultState& defaults) {
    VaultState v;
    v.codex_home = defaults.codex_home;
    v.cc_switch_db = defaults.cc_switch_db;
    auto read = core::read_json(bytes);
    if (!read || !read->is_object()) {
        v.store_read = core::fail(kDamagedVaultText, core::ErrorKind::Damaged);
        return v;
    }
    const Json& j = *read;
    read_u32(j, "schemaVersion", v.schema_version);
    // The profile list is only replaced when the member exists at all.
    if (const Json* p = core::json_get(j, "profiles")) v.profiles = deserialize_profiles(*p);
    read_string(j, "currentProfileId", v.current_profile_id);
    read_string(j, "lastApiProfileId", v.last_api_profile_id);
    read_bool(j, "officialMode", v.official_mode);
    read_string(j, "officialAuthBase64", v.official_auth_base64);
    read_bool(j, "migrationCompleted", v.migration_completed);
    read_bool(j, "retiredProfileNeedsReplacement", v.retired_profile_needs_replacement);
    return v;
}

VaultState default_vault_state() {
    auto home = codex_user_home();
    // Without a home folder both paths become relative to the working directory.
    fs::path base = home ? *home : fs::path(".");
    VaultState v;
    v.codex_home = base / ".codex";
    v.cc_switch_db = base / ".cc-switch" / "cc-switch.db";
    return v;
}

namespace {

// The stored record read over `defaults` (which give the two folder paths): the defaults for a
// missing item, and the defaults with `store_read` failed for an item that cannot be read.
VaultState read_stored_vault(VaultState defaults) {
    // A missing item (NotFound) is a normal first run and leaves store_read at its default; any
    // other read error marks the state Unreadable.
    auto read = account::read_codex_keychain_status(kVaultAccount);
    if (read) return parse_vault_state(*read, defaults);
    if (read.kind() != core::ErrorKind::NotFound) defaults.store_read = core::fail(read.error(), core::ErrorKind::Unreadable);
    return defaults;
}

}  // namespace

VaultState load_vault_state() { return read_stored_vault(default_vault_state()); }

// Acts only when the earlier read failed. A second failure keeps the in-memory data and records
// the new error; a successful read replaces the whole state, including anything changed in memory
// since.
core::Status reload_unread_vault(VaultState& v) {
    if (v.store_read) return {};
    VaultState defaults;
    defaults.codex_home = v.codex_home;
    defaults.cc_switch_db = v.cc_switch_db;
    VaultState stored = read_stored_vault(std::move(defaults));
    if (!stored.store_read) {
        v.store_read = stored.store_read;
        return v.store_read;
    }
    v = std::move(stored);
    return {};
}

std::string keychain_status_text(int status) {
    return "无法写入 macOS 钥匙串（错误 " + std::to_string(status) + "），请解锁钥匙串后重试。";
}

core::Status save_vault_state(const VaultState& v) {
    // The record in memory stands in for one that could not be read: writing it would replace
    // the stored routes and saved login with defaults.
    if (!v.store_read) return v.store_read;
    auto out = account::write_codex_keychain(kVaultAccount, serialize_vault_state(v));
    if (out.ok()) return {};
    // The writer's own error text is preferred; the numeric status message is the fallback when
    // that text is empty.
    return core::fail(out.error.empty() ? keychain_status_text(out.status) : out.error);
}

// --- routes -------------------------------------------------------------------------------

std::string profile_id(std::string_view source, std::string_view name) {
    // The source is joined before lower-casing, so it is case-folded too but not trimmed. Example:
    // source "a", name "  My Route " gives "a|My Route", then "a|my route", then "profile-" plus
    // the first 24 hex digits of its SHA-256.
    std::string joined = std::string(source) + "|" + std::string(unicode_trim(name));
    return "profile-" + core::sha256_hex(unicode_lower(joined)).substr(0, 24);
}

bool is_welfare_gpt_name(std::string_view text) {
    // Both the marker 福利 and "GPT" in any ASCII case must appear; upper-casing touches only a-z,
    // so multi-byte characters are left intact.
    if (text.find("福利") == std::string_view::npos) return false;
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper.find("GPT") != std::string::npos;
}

bool is_retired_builtin_route(const Profile& p) {
    // The marker may sit in the display name or in the source's own id.
    return iequals_ascii(p.source, "Brisant") &&
           (is_welfare_gpt_name(p.name) || is_welfare_gpt_name(p.source_id));
}

// Exact, case-sensitive match on the first profile with that id; the pointer is good only until
// the vector changes.
const Profile* find_profile(const std::vector<Profile>& profiles, std::string_view id) {
    auto it = std::find_if(profiles.begin(), profiles.end(),
                           [&](const Profile& p) { return p.id == id; });
    return it == profiles.end() ? nullptr : &*it;
}

Profile* find_profile(std::vector<Profile>& profiles, std::string_view id) {
    return const_cast<Profile*>(find_profile(std::as_const(profiles), id));
}

core::Status activate_profile(VaultState& v, const RouteWithModels& route) {
    // API mode replaces auth.json: a ChatGPT login seen there for the first time is stored first.
    if (remember_official_auth(v)) {
        if (auto saved = save_vault_state(v); !saved) return saved;
    }
    // On failure the route fields in `v` stay as they were and nothing is saved.
    if (auto st = apply_api_mode(v.codex_home, route); !st) return st;
    v.current_profile_id = route.profile.id;
    v.last_api_profile_id = route.profile.id;
    v.official_mode = false;
    v.retired_profile_needs_replacement = false;
    return save_vault_state(v);
}

Json routes_message(const VaultState& v) {
    std::vector<const Profile*> sorted;
    for (const auto& p : v.profiles) sorted.push_back(&p);
    auto key = [](const Profile* p) { return p->source + "|" + p->name; };
    // Ordered by the byte order of "source|name"; equal keys keep their order in the record.
    // `current` is the name of the first profile whose id matches, or empty.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const Profile* a, const Profile* b) { return key(a) < key(b); });

    Json names = Json::array();
    Json entries = Json::array();
    std::string current;
    bool current_found = false;
    for (const Profile* p : sorted) {
        names.push_back(p->name);
        entries.push_back(Json{{"id", p->id}, {"name", p->name}, {"source", p->source}});
        if (!current_found && p->id == v.current_profile_id) {
            current = p->name;
            current_found = true;
        }
    }
    std::error_code ec;
    // The error_code overload turns a missing or unreadable path into false instead of an
    // exception.
    const bool cc_switch = fs::is_regular_file(v.cc_switch_db, ec);

    Json msg = Json::object();
    msg["type"] = "routes";
    msg["routes"] = std::move(names);
    msg["current"] = current;
    msg["profiles"] = std::move(entries);
    msg["currentId"] = v.current_profile_id;
    msg["officialMode"] = v.official_mode;
    msg["officialAvailable"] = !v.official_auth_base64.empty();
    msg["ccSwitchImportAvailable"] = cc_switch;
    return msg;
}

void vault_snapshot(SharedVault& vault, const CodexEmit& emit) {
    std::lock_guard<std::mutex> guard(vault.lock);
    // A failed save is ignored here; the routes are emitted regardless.
    if (remember_official_auth(vault.state)) (void)save_vault_state(vault.state);
    if (emit) emit(routes_message(vault.state));
}

core::Status vault_upkeep_at_page_start(VaultState& v) {
    // While the stored record cannot be read the upkeep is skipped with an empty status, since
    // save_vault_state would refuse to write anyway.
    if (!reload_unread_vault(v)) return {};
    const bool auth_changed = remember_official_auth(v);

    auto retired = [&](const std::string& id) {
        const Profile* p = find_profile(v.profiles, id);
        return p && is_retired_builtin_route(*p);
    };
    // Checked before erasing, because afterwards find_profile can no longer see the removed
    // profiles.
    const bool current_retired = retired(v.current_profile_id);
    const bool last_retired = retired(v.last_api_profile_id);

    const auto before = v.profiles.size();
    std::erase_if(v.profiles, is_retired_builtin_route);
    const bool removed = v.profiles.size() != before;

    if (removed) {
        // The replacement is the profile named GPT-KESP-1 in any ASCII case, else the first
        // remaining profile, else empty. Example: the current route is retired in API mode and
        // none remain, so current_profile_id becomes empty and retired_profile_needs_replacement
        // becomes true.
        std::string replacement;
        auto kesp = std::find_if(v.profiles.begin(), v.profiles.end(),
                                 [](const Profile& p) { return iequals_ascii(p.name, "GPT-KESP-1"); });
        if (kesp != v.profiles.end()) {
            replacement = kesp->id;
        } else if (!v.profiles.empty()) {
            replacement = v.profiles.front().id;
        }
        if (current_retired) {
            if (v.official_mode) {
                v.current_profile_id.clear();
                v.retired_profile_needs_replacement = false;
            } else {
                v.current_profile_id = replacement;
                v.retired_profile_needs_replacement = replacement.empty();
            }
        }
        if (last_retired) v.last_api_profile_id = replacement;
    }

    // Runs once: model_provider "openai" or "openai-chatgpt" means official mode, an absent or
    // non-string value means official mode only when a login is saved, and any other provider
    // means API mode. Saving migration_completed stops it from running again.
    if (!v.migration_completed) {
        const std::string provider =
            read_toml_string(read_codex_config_text(v.codex_home), "model_provider");
        if (provider == "openai" || provider == "openai-chatgpt") {
            v.official_mode = true;
        } else if (provider.empty()) {
            v.official_mode = !v.official_auth_base64.empty();
        } else {
            v.official_mode = false;
        }
        v.migration_completed = true;
        return save_vault_state(v);
    }
    // A save happens only when a profile was removed or a new login was remembered.
    if (removed || auth_changed) return save_vault_state(v);
    return {};
}

}  // namespace codex
