// ZCode's provider configuration: the eight route groups of the relay written into ZCode's own
// JSON file (".zcode/v2/provider_config.json", schema 1, or the older "config.json") as
// providers with their models and per-model capability rules, next to the providers the user
// made by hand, which are kept.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"
#include "core/result.hpp"

namespace zcode {

// The relay's route groups; a group's position is its index in provider ids.
inline constexpr std::array<std::string_view, 8> zcode_route_groups{
    "O丨Gemini-1", "O丨Gemini-2", "P丨国产模型", "P丨国产模型-2", "R丨Grok-3", "R丨Grok-4", "O丨Gemini-3", "P丨国产模型-3"};

// One route group to write.
struct GroupRoute {
    std::string name;      // one of zcode_route_groups
    std::string group;     // the relay group of the route (the import sets it to name)
    std::string apiKey;    // begins with the key prefix
    std::string baseUrl;   // OpenAI-style API base URL of the relay
    std::vector<std::string> models;  // in server order
};

// "tamblin-<index>" for a recognised group name.
std::string provider_id_for_group(std::string_view name);
// Whether the id, ASCII lower-cased, begins with "tamblin-".
bool is_managed_provider_id(std::string_view id);
// Exact comparison with zcode_route_groups.
bool is_route_group_name(std::string_view name);
// The capability object of a known model family; nothing for any other id.
std::optional<core::Json> zcode_model_capabilities(std::string_view model_id);

// The document with the groups merged in, or the user text of what is wrong; no file work.
core::Result<core::Json> merge_zcode_provider_rules(core::Json document, const std::vector<GroupRoute>& routes);

// Writes the groups into the configuration file (symbolic links followed: the link's target is
// replaced). Returns the backup of the previous bytes (none when there was no file). Blocking
// file work: run it on a pool thread. `after_temp_written` runs once the new bytes are on disk and
// before the file is read again (tests use it to play another writer).
core::Result<std::optional<std::filesystem::path>> write_zcode_provider_config(
    const std::filesystem::path& path, const std::vector<GroupRoute>& routes,
    const std::function<void()>& after_temp_written = {});

}  // namespace zcode
