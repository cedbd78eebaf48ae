// API mode: the route written into config.toml and auth.json, and the model catalog file that
// tells Codex which models the route offers and with which reasoning settings.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "codex/vault.hpp"
#include "core/json_fwd.hpp"
#include "core/result.hpp"

namespace codex {

inline constexpr const char* kModelCatalogFile = "morvel-pro-api-models.json";

// The built-in reasoning presets: {"models": [{slug, default_reasoning_level,
// supported_reasoning_levels, multi_agent_version?}, ...]}.
const core::Json& reasoning_presets();

// "gpt-6.1-sol" when offered, else `current_model` when offered, else the first model.
std::string choose_route_model(const std::vector<std::string>& models,
                               const std::string& current_model);

// The catalog document {"models": [...]} for `models`, filled from the defaults, Codex's
// models cache (its parsed models_cache.json, or null) and the presets.
core::Json build_model_catalog(const std::vector<std::string>& models, const std::string& chosen,
                               const core::Json& models_cache);

// The reasoning effort for the chosen model's catalog entry: the current effort when the model
// is unchanged and offers it, else "high" when offered, else the entry's default level.
std::optional<std::string> choose_reasoning_effort(const core::Json& entry,
                                                   const std::string& chosen,
                                                   const std::string& current_model,
                                                   const std::string& current_effort);

// Writes API mode for the route into `codex_home`: the catalog file, auth.json and config.toml,
// replaced as one change (core::replace_files). Refused, with nothing written, when auth.json or
// config.toml cannot be read or the edit of config.toml does not check out (config_file.hpp).
// On failure the three files are left as they were.
core::Status apply_api_mode(const std::filesystem::path& codex_home, const RouteWithModels& route);

}  // namespace codex
