#include "account/store.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "account/keychain_items.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"

namespace account {
namespace {

// The module named in window.json, if any: the migration tries its legacy session first.
std::optional<std::string> preferred_module(const std::filesystem::path& window_json) {
    auto text = core::read_file(window_json);
    if (!text) return std::nullopt;
    auto j = core::read_json(*text);
    const core::Json* software = j ? core::json_get(*j, "software") : nullptr;
    if (!software || !software->is_string()) return std::nullopt;
    return software->get<std::string>();
}

std::optional<AccountState> migrate_legacy_session() {
    std::optional<std::filesystem::path> window_json;
    if (auto root = core::test_appdata_dir()) {
        window_json = *root / "window.json";
    } else if (auto data = core::app_data_dir()) {
        window_json = *data / "window.json";
    } else {
        return std::nullopt;  // no home folder: nothing to migrate from
    }
    std::array<std::string, 3> order = {"codex", "zcode", "claude"};
    if (auto preferred = preferred_module(*window_json))
        std::stable_partition(order.begin(), order.end(), [&](const std::string& n) { return n == *preferred; });
    for (const std::string& name : order) {
        std::optional<std::string> item;
        if (name == "codex") item = read_codex_keychain(kLegacySessionAccount);
        if (name == "zcode") item = read_zcode_keychain(kLegacySessionAccount);
        if (name == "claude") item = read_claude_keychain(kLegacySessionAccount);
        if (!item) continue;
        auto state = parse_account_state(*item);
        if (!state || !state->logged_in) continue;
        update_quota_texts(*state);
        (void)save_account_session(*state);  // the migrated session is used even if it cannot be stored
        return state;
    }
    return std::nullopt;
}

}  // namespace

bool JsonValueEqual::operator()(const core::Json& a, const core::Json& b) const {
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !(*this)(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!(*this)(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

AccountUpdates& account_updates() {
    // Never destroyed: a worker still finishing an exchange while the process ends may publish.
    static AccountUpdates* channel = new AccountUpdates{core::Json(nullptr)};
    return *channel;
}

void publish_account_update(const core::Json& message) { account_updates().publish(message); }

AccountState load_account_session() {
    KeychainRead item = read_session_item_status();
    if (item) {
        auto state = parse_account_state(*item);
        if (!state) return AccountState{};
        if (state->logged_in) update_quota_texts(*state);
        return *state;
    }
    // A stored session that exists but cannot be read (locked keyring) is not missing: migrating
    // would write a legacy session over it. Start signed out and write nothing.
    if (item.kind() != core::ErrorKind::NotFound) return AccountState{};
    if (auto migrated = migrate_legacy_session()) return *migrated;
    return AccountState{};
}

core::Status save_account_session(const AccountState& state) {
    core::Status stored = write_session_item(account_state_json(state));
    publish_account_update(balance_payload(state));
    return stored;
}

std::shared_ptr<AccountStore> shared_account_store() {
    static std::once_flag once;
    static std::shared_ptr<AccountStore> store;
    std::call_once(once, [] {
        AccountState loaded = load_account_session();
        store = std::make_shared<AccountStore>(loaded);
        // Readers take the balance from the channel, so it holds the loaded account from the start
        // (unless a save already published a newer one).
        if (account_updates().current().value.is_null()) publish_account_update(balance_payload(loaded));
    });
    return store;
}

}  // namespace account
