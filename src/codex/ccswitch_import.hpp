// Taking over Codex providers kept in the CC Switch tool as routes of the vault. CC Switch's
// database is only read, never written.
#pragma once

#include <cstdint>

#include "codex/app_handle.hpp"
#include "core/result.hpp"

namespace codex {

struct AppState;
struct VaultState;

inline constexpr const char* kCcSwitchQuery =
    "SELECT id,name,settings_config,COALESCE(meta,'{}') FROM providers WHERE app_type='codex' ORDER BY sort_index,name";

struct CcSwitchCounts {
    std::uint64_t imported = 0;
    std::uint64_t skipped = 0;
};

// Reads the Responses-protocol providers of `v.cc_switch_db` and appends each new one as a
// route, then saves the vault (a missing database: 0 and 0, nothing saved). Call with the vault
// lock held. The error is the database's or the save's text.
core::Result<CcSwitchCounts> import_ccswitch_into(VaultState& v);

// The "import-ccswitch-profiles" action: the import under the vault lock (after reading the
// stored vault again if it could not be read before), the routes message and the result text.
core::Status import_ccswitch_profiles(const AppHandle& app, AppState& state);

}  // namespace codex
