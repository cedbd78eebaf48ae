// Claude Desktop's gateway ("3p") configuration library as this program writes it: the six
// routes and the names that count as made by the importer, the profile ids derived from them,
// the profile files, the library index _meta.json, and the checks of what is there.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "account/route_import.hpp"
#include "core/json_fwd.hpp"
#include "core/result.hpp"

namespace claude {

// The six routes in table order: token name R (as the relay account holds it) and group F.
const std::vector<account::RouteRow>& claude_route_table();
// F with every "N丨" written "N 丨 " (an older release named its tokens that way).
std::string claude_spaced_name(std::string_view group);
// The 20 names an import of this program may have left: the six token names, each route's group
// and spaced name, then the two older spellings of the two VOSK routes.
std::vector<std::string> claude_route_name_variants();

// A UUID-shaped id derived from the name (SHA-256 of "Ostrel\n" + name, version 5 bits).
std::string claude_profile_uuid(std::string_view name);
// Whether the text is a UUID (hyphenated or 32 hex digits, either case).
bool is_uuid_text(std::string_view text);
// The id Claude Desktop is pointed at when the index names no complete profile.
std::string default_applied_profile_id();

// The library index (default {"entries": []}); errors as read_json_object_or.
core::Result<core::Json> read_claude_meta(const std::filesystem::path& library);
// True when the id is a UUID and its profile file is a gateway profile with an address, a key
// and at least one model.
bool is_complete_gateway_profile(const std::filesystem::path& library, std::string_view id);

// The groups of the table the account's groups answer lacks (missing or null), in table order.
std::vector<std::string> missing_claude_groups(const core::Json& groups);

// The relay address as a gateway base URL: trimmed, http(s) with a host and no user name or
// password, without query, fragment and trailing "/". Errors: "服务地址格式无效。",
// "服务地址必须为有效的 HTTP 或 HTTPS 地址。".
core::Result<std::string> normalize_claude_base_url(std::string_view text);

// "opus", "haiku" or "sonnet" by the model id (case-insensitive; opus first).
std::string claude_model_tier(std::string_view model);
// The gateway profile file's JSON for one route.
core::Json gateway_profile(const std::string& base_url, const std::string& key, const std::vector<std::string>& models);

// How many of the six routes the index lists with a profile file that exists (0 to 6).
int claude_imported_count(const std::filesystem::path& library);

}  // namespace claude
