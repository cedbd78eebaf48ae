// Taking over Codex providers kept in the CC Switch tool as routes of the vault. CC Switch's
// database is only read, never written.
#pragma once

#include <cstdint>

#include "codex/app_handle.hpp"
#include "core/result.hpp"

namespace codex {

struct AppState;
struct VaultState;

// The providers in storage order, each with what it is ordered by (sort_index, then name): an
// ORDER BY would make SQLite read every row before the first one comes back, so one damaged row
// would fail them all. The order is made in memory instead, as SQLite would make it: no value,
// then numbers, then texts, then anything else; texts by their bytes.
inline constexpr const char* kCcSwitchQuery =
    "SELECT id,name,settings_config,COALESCE(meta,'{}'),"
    "CASE typeof(sort_index) WHEN 'null' THEN 0 WHEN 'integer' THEN 1 WHEN 'real' THEN 1 WHEN 'text' THEN 2 ELSE 3 END,"
    "typeof(sort_index)='integer',sort_index,CAST(sort_index AS TEXT) FROM providers WHERE app_type='codex'";

struct CcSwitchCounts {
    std::uint64_t imported = 0;
    std::uint64_t skipped = 0;
};

// Reads the Responses-protocol providers of `v.cc_switch_db` and appends each new one as a
// route, then saves the vault (a missing database: 0 and 0, nothing saved). Call with the vault
// lock held. The error is the database's (when the query cannot start) or the save's text; a row
// that fails while stepping counts as skipped and ends the reading, the rows before it are kept.
core::Result<CcSwitchCounts> import_ccswitch_into(VaultState& v);

// The "import-ccswitch-profiles" action: the import under the vault lock (after reading the
// stored vault again if it could not be read before), the routes message and the result text.
core::Status import_ccswitch_profiles(const AppHandle& app, AppState& state);

}  // namespace codex
