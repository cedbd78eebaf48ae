/*
 * Switches Codex to an API route. apply_api_mode reads the current auth and config and picks a
 * model with choose_route_model. It builds a catalog from the route's models, merging
 * models_cache.json and the built-in reasoning presets over fixed defaults, then picks a reasoning
 * effort. Finally it hands the catalog, auth.json and config.toml to replace_files in one call.
 */
#include "codex/model_catalog.hpp"

#include <algorithm>
#include <map>

#include "codex/codex_files.hpp"
#include "codex/config_file.hpp"
#include "codex/toml_edit.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace codex {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Single-line JSON; invalid UTF-8 in strings is replaced instead of making the dump throw.
std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

struct Effort {
    const char* effort;
    const char* description;
};

// Ordered from lightest to heaviest; a preset's count takes the first entries of this table, so 4
// gives low through xhigh.
constexpr Effort kEfforts[] = {
    {"low", "Fast responses with lighter reasoning"},
    {"medium", "Balances speed and reasoning depth for everyday tasks"},
    {"high", "Greater reasoning depth for complex problems"},
    {"xhigh", "Extra high reasoning depth for complex problems"},
    {"max", "Maximum reasoning depth for the hardest problems"},
    {"ultra", "Maximum reasoning with automatic task delegation"},
};

struct Preset {
    const char* slug;
    const char* default_level;
    int efforts;  // how many of kEfforts, from "low" on
    const char* multi_agent_version;  // nullptr: none
};

// Reasoning settings built in by slug; for these slugs build_model_catalog takes the reasoning
// fields from here and not from the cache.
constexpr Preset kPresets[] = {
    {"gpt-6.1-sol", "low", 6, "v2"},
    {"gpt-6-astra", "low", 6, "v2"},
    {"gpt-6-sol", "medium", 6, "v2"},
    {"gpt-6-luna", "medium", 5, "v2"},
    {"gpt-5.6-sol", "low", 6, "v2"},
    {"gpt-6.1-terra", "low", 6, "v2"},
    {"gpt-5.6-terra", "medium", 6, "v2"},
    {"gpt-5.6-luna", "medium", 5, "v1"},
    {"gpt-daybreak-blue-latest", "low", 6, "v2"},
    {"gpt-daybreak-red-latest", "medium", 6, "v2"},
    {"gpt-5.5", "medium", 4, nullptr},
    {"codex-auto-review", "medium", 5, "v1"},
    {"gpt-6.2-sol", "low", 6, "v2"},
    {"gpt-6.2-astra", "low", 6, "v2"},
    {"gpt-reserve", "medium", 5, "v1"},
};

// Fields copied from a slug's cache entry when they are present and non-null, overwriting the
// defaults that build_model_catalog sets.
constexpr const char* kCacheKeys[] = {
    "display_name",       "description",          "default_reasoning_summary",
    "support_verbosity",  "default_verbosity",    "apply_patch_tool_type",
    "truncation_policy",  "input_modalities",     "context_window",
    "max_context_window", "supports_image_detail_original", "supports_parallel_tool_calls",
};

// Reasoning fields, taken from the slug's preset when one exists and otherwise from its cache
// entry.
constexpr const char* kPresetKeys[] = {
    "default_reasoning_level", "supported_reasoning_levels", "multi_agent_version"};

// Entries of a {"models": [...]} document by their string `slug` (the first of each slug).
std::map<std::string, const Json*> index_by_slug(const Json& doc) {
    // Entries without a string slug are skipped, and a models key that is missing or not an array
    // yields an empty map; the pointers point into doc, which must outlive the map.
    std::map<std::string, const Json*> out;
    const Json* models = core::json_get(doc, "models");
    if (!models || !models->is_array()) return out;
    for (const auto& m : *models) {
        const Json* slug = core::json_get(m, "slug");
        if (slug && slug->is_string()) out.emplace(slug->get<std::string>(), &m);
    }
    return out;
}

// Copies each of `keys` that `from` holds with a non-null value into `entry` (in place when
// present, appended otherwise).
template <std::size_t N>
void copy_keys(Json& entry, const Json* from, const char* const (&keys)[N]) {
    if (!from || !from->is_object()) return;
    for (const char* key : keys) {
        const Json* v = core::json_get(*from, key);
        if (v && !v->is_null()) entry[key] = *v;
    }
}

}  // namespace

const Json& reasoning_presets() {
    // Built from kPresets once, on first use, even when first calls run concurrently.
    static const Json doc = [] {
        Json models = Json::array();
        for (const auto& p : kPresets) {
            Json levels = Json::array();
            // A preset with 5 efforts lists low, medium, high, xhigh and max.
            for (int i = 0; i < p.efforts; ++i) {
                levels.push_back({{"effort", kEfforts[i].effort},
                                  {"description", kEfforts[i].description}});
            }
            Json entry = {{"slug", p.slug},
                          {"default_reasoning_level", p.default_level},
                          {"supported_reasoning_levels", std::move(levels)}};
            // A preset with no version gets no key, so its catalog entry has no
            // multi_agent_version even when the cache holds one.
            if (p.multi_agent_version) entry["multi_agent_version"] = p.multi_agent_version;
            models.push_back(std::move(entry));
        }
        return Json{{"models", std::move(models)}};
    }();
    return doc;
}

std::string choose_route_model(const std::vector<std::string>& models,
                               const std::string& current_model) {
    auto has = [&](const std::string& m) {
        return std::find(models.begin(), models.end(), m) != models.end();
    };
    // kDefaultModel wins whenever the route offers it, even over the current model; otherwise the
    // current model if offered, else the first. Models {a, b} with current b and no default give
    // b; an empty list gives an empty string.
    if (has(kDefaultModel)) return kDefaultModel;
    if (!current_model.empty() && has(current_model)) return current_model;
    return models.empty() ? std::string() : models.front();
}

Json build_model_catalog(const std::vector<std::string>& models, const std::string& chosen,
                         const Json& models_cache) {
    const auto cache = index_by_slug(models_cache);
    const auto presets = index_by_slug(reasoning_presets());
    Json list = Json::array();
    for (std::size_t i = 0; i < models.size(); ++i) {
        const std::string& slug = models[i];
        // The chosen model gets priority 0 and the others their 1-based position, so choosing the
        // second of three gives priorities 1, 0 and 3.
        Json entry = {
            {"slug", slug},
            {"display_name", slug},
            {"supported_reasoning_levels", Json::array()},
            {"base_instructions",
             "You are a coding assistant. Help the user complete their software tasks."},
            {"shell_type", "unified_exec"},
            {"visibility", "list"},
            {"supported_in_api", true},
            {"priority", slug == chosen ? 0 : static_cast<std::int64_t>(i + 1)},
            {"truncation_policy", {{"mode", "bytes"}, {"limit", 10000}}},
            {"support_verbosity", false},
            {"experimental_supported_tools", Json::array()},
        };
        auto c = cache.find(slug);
        const Json* cached = c == cache.end() ? nullptr : c->second;
        copy_keys(entry, cached, kCacheKeys);
        auto p = presets.find(slug);
        // A preset replaces the cache as the source of the reasoning fields rather than merging
        // with it, so a field the preset lacks is not taken from the cache either.
        copy_keys(entry, p == presets.end() ? cached : p->second, kPresetKeys);
        list.push_back(std::move(entry));
    }
    return Json{{"models", std::move(list)}};
}

std::optional<std::string> choose_reasoning_effort(const Json& entry, const std::string& chosen,
                                                   const std::string& current_model,
                                                   const std::string& current_effort) {
    std::vector<std::string> offered;
    if (const Json* levels = core::json_get(entry, "supported_reasoning_levels");
        levels && levels->is_array()) {
        for (const auto& l : *levels) {
            const Json* e = core::json_get(l, "effort");
            if (e && e->is_string()) offered.push_back(e->get<std::string>());
        }
    }
    auto has = [&](const std::string& e) {
        return std::find(offered.begin(), offered.end(), e) != offered.end();
    };
    // The current effort is kept only when the chosen model is the current one and offers that
    // effort; otherwise the result is "high" if offered, then the entry's default level, and
    // otherwise no effort.
    if (chosen == current_model && !current_effort.empty() && has(current_effort)) {
        return current_effort;
    }
    if (has("high")) return std::string("high");
    const Json* def = core::json_get(entry, "default_reasoning_level");
    if (def && def->is_string()) return def->get<std::string>();
    return std::nullopt;
}

core::Status apply_api_mode(const fs::path& codex_home, const RouteWithModels& route) {
    const auto& models = route.models;
    // An empty model list fails before anything is created or read.
    if (models.empty()) return core::fail("当前 API 分组未返回可用模型，请确认分组已开通。");
    if (auto st = core::ensure_dir(codex_home); !st) return st;

    // Neither file is replaced unless both could be read.
    if (auto auth = read_codex_auth(codex_home); !auth) return core::fail(auth.error());
    auto config = read_codex_config(codex_home);
    if (!config) return core::fail(config.error());
    const std::string stripped = strip_route_keys(*config);
    const std::string current_model = read_toml_string(stripped, "model");
    const std::string current_effort = read_toml_string(stripped, "model_reasoning_effort");
    const std::string chosen = choose_route_model(models, current_model);

    Json cache;
    // A missing or unparsable cache is ignored: cache stays null, and index_by_slug then finds no
    // entries.
    if (auto bytes = core::read_file(codex_home / "models_cache.json")) {
        if (auto read = core::read_json(*bytes)) cache = std::move(*read);
    }
    const Json catalog = build_model_catalog(models, chosen, cache);
    // models is non-empty, so choose_route_model always returns one of its entries, and chosen_at
    // indexes the catalog entry built for that model.
    const auto chosen_at = std::find(models.begin(), models.end(), chosen) - models.begin();
    const auto effort = choose_reasoning_effort(catalog["models"][static_cast<std::size_t>(chosen_at)],
                                                chosen, current_model, current_effort);

    const fs::path catalog_path = codex_home / kModelCatalogFile;
    const fs::path config_path = codex_home / "config.toml";
    const Profile& p = route.profile;
    auto quoted = [](std::string_view s) { return "\"" + escape_toml_string(s) + "\""; };
    std::string base_url = p.endpoint_url;
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    ConfigEdit edit;
    edit.strip_route_keys = true;
    edit.keys = {{"model_provider", "\"custom\""},
                 {"model_catalog_json", quoted(core::utf8_valid(catalog_path.string()))},
                 {"model", quoted(chosen)},
                 {"model_reasoning_effort", effort ? std::optional<std::string>(quoted(*effort)) : std::nullopt},
                 {"disable_response_storage", "true"}};
    // The section that model_provider = "custom" refers to; it also carries the API key as the
    // bearer token.
    edit.custom_provider = std::vector<std::string>{
        "[model_providers.custom]",
        "name = " + quoted(p.name),
        "base_url = " + quoted(base_url),
        "wire_api = \"responses\"",
        "requires_openai_auth = true",
        "experimental_bearer_token = " + quoted(p.api_key),
    };
    // Only produces the new config text; nothing is written before replace_files.
    auto text = edit_codex_config(*config, edit, config_path);
    if (!text) return core::fail(text.error());

    const std::string auth = compact(Json{{"auth_mode", "apikey"}, {"OPENAI_API_KEY", p.api_key}});
    // The key goes into auth.json and config.toml: both end owner-only.
    return core::replace_files({{catalog_path, compact(catalog), core::FileMode::Normal},
                                {codex_home / "auth.json", auth, core::FileMode::Secret},
                                {config_path, std::move(*text), core::FileMode::Secret}});
}

}  // namespace codex
