// The Claude page's long API operations: importing the relay account's six routes as gateway
// profiles of Claude Desktop (one all-or-nothing change of the profiles, _meta.json, the
// developer settings and the keychain route list), clearing an earlier import first on a reset,
// and restarting Claude Desktop so the routes take effect.
#pragma once

#include <string>

#include "account/state.hpp"
#include "claude/app_state.hpp"
#include "core/json_fwd.hpp"
#include "core/result.hpp"

namespace claude {

// The key the relay sent as the route key: the key prefix kept, or put in front of the whole
// text; nothing when it counts as missing (empty, "sk" or "sk-").
std::optional<std::string> claude_route_key(const std::string& text);
// The key text of a route in a key table (a batch answer's data, or the one-by-one table).
std::string claude_key_text(const core::Json& data, const std::string& id_text, const std::string& name);

// The import itself, with the account lock held (`account` is the locked state).
core::Status import_claude_routes(const AppHandle& app, AppState& state, account::AccountState& account, bool reset);

// {"type": "import-status", "importedCount": n} for the page.
void emit_claude_import_status(const AppHandle& app, const AppState& state);

// "import-api" and "reset-api-profiles" with their page messages; the error is the user text.
core::Status run_claude_operation(const AppHandle& app, AppState& state, const std::string& action);

}  // namespace claude
