// The route vault: Codex's API routes, the current route, official mode and the saved ChatGPT
// login, kept as one compact JSON record in the keychain item top.quenvar.brisant /
// token-vault-v2.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"
#include "core/result.hpp"

namespace codex {

inline constexpr const char* kVaultAccount = "token-vault-v2";
inline constexpr const char* kDefaultModel = "gpt-6.1-sol";

// One route. Stored keys: id, name, source, sourceId, endpointUrl, model, reasoningEffort,
// apiKey (in this order).
struct Profile {
    std::string id;
    std::string name;
    std::string source;
    std::string source_id;
    std::string endpoint_url;
    std::string model = kDefaultModel;
    std::string reasoning_effort = "high";
    std::string api_key;

    bool operator==(const Profile&) const = default;
};

struct VaultState {
    std::uint32_t schema_version = 2;
    std::vector<Profile> profiles;
    std::string current_profile_id;
    std::string last_api_profile_id;
    bool official_mode = false;
    std::string official_auth_base64;  // standard base64 of the last ChatGPT auth.json seen
    bool migration_completed = false;
    bool retired_profile_needs_replacement = false;

    // Never stored: Codex's folder and the CC Switch database.
    std::filesystem::path codex_home;
    std::filesystem::path cc_switch_db;

    // Never stored: how reading the stored record went. Ok when it was read or there was none;
    // otherwise the user text with kind Unreadable (the item exists but could not be read: keyring
    // locked, access refused) or Damaged (it was read but is not a vault record). While it is not
    // ok the record in memory is not the stored one and is never saved over it; only the reset
    // import replaces a damaged record.
    core::Status store_read;
};

// The vault behind its lock. Everything that reads or changes the vault holds `lock` for the
// whole operation (configuration writes included).
struct SharedVault {
    std::mutex lock;
    VaultState state;
};

// Receives host messages for the Codex page (a JSON object whose first key is `type`).
using CodexEmit = std::function<void(const core::Json&)>;

// A route together with the model list fetched from its API (in API order, no repeats).
struct RouteWithModels {
    Profile profile;
    std::vector<std::string> models;
};

// --- record ---------------------------------------------------------------------------------

core::Json profile_to_json(const Profile& p);
std::string serialize_vault_state(const VaultState& v);  // compact JSON

// The profiles of a stored array, read field by field: a missing or wrong-typed field takes its
// default; an element that is not an object is skipped.
std::vector<Profile> deserialize_profiles(const core::Json& array);

// Reads a stored record leniently: each missing or wrong-typed field takes its own default and
// the rest are kept. Text that is not a JSON object gives the defaults with `store_read` failed
// as Damaged. The two folder paths are taken from `defaults`.
VaultState parse_vault_state(std::string_view bytes, const VaultState& defaults);

// The default record with codex_home and cc_switch_db set from the Codex-side home folder
// ("." when it cannot be determined).
VaultState default_vault_state();
// The stored record (keychain item, or its test-mode file), or the defaults. When the item exists
// but cannot be read or does not parse, the defaults with `store_read` failed.
VaultState load_vault_state();

// When the stored record could not be read or parsed before, reads it again: once it reads (or
// is gone) it replaces the record in memory and `store_read` is ok; otherwise the record in
// memory stays and the error (kind Unreadable or Damaged) is the read's. Does nothing for a
// record that was read. Explicit user actions that change the vault call it first and stop on
// its error; the reset import goes on over a Damaged record. Call with the lock held.
core::Status reload_unread_vault(VaultState& v);

// Stores the record in the keychain item; the error is the store's text. Refused with the read's
// error while `store_read` is not ok, so a stored record that could not be read or parsed is
// never written over.
core::Status save_vault_state(const VaultState& v);
// The user text of a failed keychain store.
std::string keychain_status_text(int status);

// --- routes ---------------------------------------------------------------------------------

// "profile-" + 24 hex digits of SHA-256 of lower("<source>|<trimmed name>").
std::string profile_id(std::string_view source, std::string_view name);
bool is_welfare_gpt_name(std::string_view text);
bool is_retired_builtin_route(const Profile& p);
// The first profile with exactly this id, or nullptr.
const Profile* find_profile(const std::vector<Profile>& profiles, std::string_view id);
Profile* find_profile(std::vector<Profile>& profiles, std::string_view id);

// Makes the route current: remembers a ChatGPT login (saving the vault first when that login is
// new, so that it is stored before API mode writes over auth.json), writes API mode into the
// Codex folder and saves the vault. On a write failure nothing in the vault changes but the
// remembered login. Call with the lock held.
core::Status activate_profile(VaultState& v, const RouteWithModels& route);

// The `routes` message for the route picker.
core::Json routes_message(const VaultState& v);

// Takes the lock, remembers a newer ChatGPT login (saving it, failures ignored) and emits the
// `routes` message. Never fails. Call without holding the lock.
void vault_snapshot(SharedVault& vault, const CodexEmit& emit);

// The upkeep run when the Codex page starts: remembers the login, removes retired built-in
// routes (choosing replacements), runs the one-time official-mode detection and saves when
// anything changed. Call with the lock held; the error is the save's text. A stored record that
// could not be read or parsed is tried again first; while it stays so the upkeep changes and
// saves nothing and succeeds (`store_read` stays failed for the caller to report).
core::Status vault_upkeep_at_page_start(VaultState& v);

}  // namespace codex
