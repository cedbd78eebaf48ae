// The import of the relay account's eight Codex routes: one API token per fixed route group is
// created or updated on the relay server, the eight keys are read, and the routes go into the
// route vault. Nothing is written into Codex's own files here.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "account/route_import.hpp"
#include "codex/vault.hpp"
#include "core/result.hpp"

namespace account {
class AccountStore;
}
namespace core {
class HttpClient;
}

namespace codex {

using account::RouteRow;
// The eight routes, in their fixed order.
const std::vector<RouteRow>& codex_route_table();

// What the import works with. The page messages go to `emit`.
struct RouteImportContext {
    account::AccountStore& account;
    SharedVault& vault;
    const core::HttpClient& client;
    CodexEmit emit;
};

// `reset` false merges the routes into the vault ("import-api"); true replaces the vault's routes
// by the eight ("reset-api-profiles"). Takes the account lock, then the vault lock. The error is
// the raw failure text (the caller shows and logs it).
core::Status import_api_routes(const RouteImportContext& ctx, bool reset);

// The routes of token name / key pairs under `route_base`, skipping entries with an empty name
// or key and retired welfare names.
std::vector<Profile> codex_profiles_from_tokens(
    const std::vector<std::pair<std::string, std::string>>& tokens, const std::string& route_base);

}  // namespace codex
