/*
 * Merges the page's route groups into ZCode's provider configuration and writes the file back in
 * one rename. merge_zcode_provider_rules requires exactly one complete route per group and sorts
 * the routes by name. It then merges into the schema-1 layout (config.providerConfigRules and
 * modelConfigRules) when schemaVersion is present, else into the flat "provider" object. Both
 * merges first drop managed entries and entries named like a route group, then add fresh ones.
 * write_zcode_provider_config reads through a link, merges, writes a temp file, checks the
 * original is unchanged, backs it up and renames the temp over it.
 */
#include "zcode/provider_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/timefmt.hpp"
#include "core/unique_fd.hpp"
#include "core/url.hpp"

namespace zcode {
namespace {

namespace fs = std::filesystem;
using core::Json;

// A managed provider id is this prefix plus the group's index in zcode_route_groups; the group at
// index 3 gives "tamblin-3".
constexpr std::string_view kManagedPrefix = "tamblin-";
constexpr const char* kSchemaFileName = "provider_config.json";

// Shared by every route check in merge_zcode_provider_rules; the message does not say which check
// failed.
constexpr const char* kIncomplete = "分组、密钥或模型未准备完整，未写入配置。";

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Lower case as the full Unicode mapping gives it, for comparing with ASCII model ids: besides
// A-Z the only character whose lower case is an ASCII letter is the Kelvin sign (U+212A -> "k").
// Any other character outside ASCII stays, so such an id matches no ASCII id either way.
std::string model_id_lower(std::string_view id) {
    std::string out;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (id.compare(i, 3, "\xE2\x84\xAA") == 0) {
            out += 'k';
            i += 2;
            continue;
        }
        const char c = id[i];
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

// Removes only ASCII white space from both ends: space, tab, newline, carriage return, form feed
// and vertical tab.
std::string trim(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

struct Capabilities {
    bool image, video, pdf, json_schema, web_search;
};

// Model ids that share one capability set. The flags follow the Capabilities field order: image,
// video, pdf, json_schema, web_search.
struct Family {
    std::initializer_list<std::string_view> ids;
    Capabilities caps;
};

// Built once on first use and searched family by family in this order, so an id listed twice would
// take its first family.
const std::array<Family, 7>& families() {
    static const std::array<Family, 7> table{{
        {{"deepseek-v4-flash", "deepseek-v4-flash-0731", "deepseek-v4-pro", "deepseek-v4-pro-0813", "glm-5.2",
          "glm-5.3", "hy4-preview"},
         {false, false, false, true, false}},
        {{"deepseek-v4.1-flash", "grok-4.5", "grok-4.6", "grok-4.7"}, {true, false, false, true, true}},
        {{"doubao-seed-2-1-pro", "doubao-seed-2-1-turbo", "glm-5.3-flash"}, {true, true, true, true, false}},
        {{"kimi-k3"}, {true, true, false, true, false}},
        {{"mimo-v2.6-pro", "minimax-m3"}, {true, true, false, false, false}},
        {{"qwen3.8-max"}, {true, true, false, true, true}},
        {{"gemini-3.6-flash", "gemini-3.7-flash", "gemini-3.8-flash", "gemini-3.8-flash-high",
          "gemini-3.8-flash-tiered", "gemini-4-argon", "gemini-4-argon-high", "gemini-4-argon-low",
          "gemini-4-argon-medium"},
         {true, true, true, true, true}},
    }};
    return table;
}

// The lowered id must equal a listed id, and all listed ids are lower case, so "GLM-5.3" matches
// "glm-5.3". An unlisted model gets no model rule, and its legacy entry stays empty.
std::optional<Capabilities> capabilities_of(std::string_view model_id) {
    const std::string id = model_id_lower(model_id);
    for (const Family& family : families())
        for (std::string_view known : family.ids)
            if (id == known) return family.caps;
    return std::nullopt;
}

Json capability_object(const Capabilities& c) {
    Json input = Json::object();
    input["supportsImage"] = c.image;
    input["supportsVideo"] = c.video;
    input["supportsPdf"] = c.pdf;
    Json out = Json::object();
    out["inputFormat"] = std::move(input);
    out["supportsJsonSchemaOutput"] = c.json_schema;
    out["supportsNativeWebSearch"] = c.web_search;
    out["supportsMidConversationSystem"] = true;
    return out;
}

Json string_array(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

// A route is usable only when all of these hold: its name is a route group and equals its group,
// its key and every model are non-blank after trimming, and its base URL parses to an http or
// https origin.
bool valid_route(const GroupRoute& r) {
    if (!is_route_group_name(r.name) || r.group != r.name) return false;
    if (trim(r.apiKey).empty() || r.models.empty()) return false;
    for (const auto& m : r.models)
        if (trim(m).empty()) return false;
    auto origin = core::url_scheme_and_host(r.baseUrl);
    return origin && (origin->scheme == "http" || origin->scheme == "https");
}

std::string text_member(const Json& object, std::string_view key) {
    const Json* v = core::json_get(object, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool is_text_member(const Json& object, std::string_view key) {
    const Json* v = core::json_get(object, key);
    return v && v->is_string();
}

// personalModelIds and modelOrder both get the route's models in the route's own order; group is
// always "standard-personal".
Json provider_rule(const GroupRoute& r) {
    Json access = Json::object();
    access["type"] = "api-key";
    access["apiKey"] = r.apiKey;
    Json api = Json::object();
    api["type"] = "openai-responses";
    api["baseUrl"] = r.baseUrl;
    Json config = Json::object();
    config["group"] = "standard-personal";
    config["access"] = std::move(access);
    config["api"] = std::move(api);
    config["personalModelIds"] = string_array(r.models);
    config["modelOrder"] = string_array(r.models);
    Json rule = Json::object();
    rule["providerId"] = provider_id_for_group(r.name);
    rule["providerName"] = r.name;
    rule["enabled"] = true;
    rule["config"] = std::move(config);
    return rule;
}

// Every model rule gets a 200000 context window and a 32000 output cap. Reasoning offers only
// "enabled" for glm-5.3 and kimi-k3 in any case, and both "disabled" and "enabled" for other
// models. map is the string "{}", not an object.
Json model_rule(const std::string& provider_id, const std::string& model, const Capabilities& caps) {
    Json properties = capability_object(caps);
    properties["contextWindow"] = 200000;
    const std::string lower = model_id_lower(model);
    Json values = (lower == "glm-5.3" || lower == "kimi-k3") ? Json::array({"enabled"})
                                                                : Json::array({"disabled", "enabled"});
    Json reasoning = Json::object();
    reasoning["values"] = std::move(values);
    reasoning["map"] = "{}";
    Json max_output = Json::object();
    max_output["max"] = 32000;
    Json option_specs = Json::object();
    option_specs["reasoningLevel"] = std::move(reasoning);
    option_specs["maxOutputTokens"] = std::move(max_output);
    Json config = Json::object();
    config["enabled"] = true;
    config["properties"] = std::move(properties);
    config["optionSpecs"] = std::move(option_specs);
    Json rule = Json::object();
    rule["providerId"] = provider_id;
    rule["modelId"] = model;
    rule["config"] = std::move(config);
    return rule;
}

// An unknown model gets an empty object, so it is still listed under its provider but has no
// modalities.
Json legacy_model_entry(const std::string& model) {
    auto caps = capabilities_of(model);
    if (!caps) return Json::object();
    Json input = Json::array({"text"});
    if (caps->image) input.push_back("image");
    if (caps->video) input.push_back("video");
    if (caps->pdf) input.push_back("pdf");
    Json modalities = Json::object();
    modalities["input"] = std::move(input);
    modalities["output"] = Json::array({"text"});
    Json marks = Json::object();
    marks["modalitiesConfigured"] = true;
    marks["modified"] = true;
    Json entry = Json::object();
    entry["modalities"] = std::move(modalities);
    entry["properties"] = capability_object(*caps);
    entry["zcode"] = std::move(marks);
    return entry;
}

// The legacy layout spells the key "baseURL", unlike "baseUrl" in the schema-1 rule.
Json legacy_provider(const GroupRoute& r) {
    Json options = Json::object();
    options["apiKey"] = r.apiKey;
    options["baseURL"] = r.baseUrl;
    options["apiKeyRequired"] = true;
    Json models = Json::object();
    for (const auto& m : r.models) models[m] = legacy_model_entry(m);
    Json entry = Json::object();
    entry["name"] = r.name;
    entry["kind"] = "openai";
    entry["source"] = "custom";
    entry["enabled"] = true;
    entry["options"] = std::move(options);
    entry["models"] = std::move(models);
    return entry;
}

// Removes the elements the predicate names, keeping the order of the rest.
template <class Pred>
void erase_from(Json& array, Pred drop) {
    // Kept elements are moved into a new array, which then replaces the original wholesale.
    Json kept = Json::array();
    for (auto& element : array)
        if (!drop(element)) kept.push_back(std::move(element));
    array = std::move(kept);
}

// Refuses a schemaVersion other than 1 held as an unsigned integer, so 1.0 and -1 both fail. Also
// refuses a config without an object providerConfigRules that holds a providerRules array.
core::Result<Json> merge_schema_one(Json document, const std::vector<GroupRoute>& ordered) {
    const Json& version = document["schemaVersion"];
    if (!version.is_number_unsigned() || version.get<std::uint64_t>() != 1)
        return core::fail("该 ZCode 配置版本暂不支持，未修改原文件。");
    constexpr const char* kBadProviders = "ZCode 供应商规则格式异常，原文件已保留。";
    // contains is tested before operator[], so a missing config is not created in the document.
    Json* config = document.contains("config") ? &document["config"] : nullptr;
    if (!config || !config->is_object()) return core::fail(kBadProviders);
    Json* provider_rules_holder =
        config->contains("providerConfigRules") ? &(*config)["providerConfigRules"] : nullptr;
    if (!provider_rules_holder || !provider_rules_holder->is_object() ||
        !provider_rules_holder->contains("providerRules") || !(*provider_rules_holder)["providerRules"].is_array())
        return core::fail(kBadProviders);
    // Checked before anything changes, so a refusal leaves the document as it was read.
    if (config->contains("modelConfigRules")) {
        Json& model_rules = (*config)["modelConfigRules"];
        const auto bad_array = [&](const char* key) {
            return model_rules.is_object() && model_rules.contains(key) && !model_rules[key].is_array();
        };
        // modelConfigRules may be absent. When present it must be an object, and each of its two
        // rule lists must be an array if it exists.
        if (!model_rules.is_object() || bad_array("providerModelRules") || bad_array("manualProviderModelRules"))
            return core::fail("ZCode 模型规则格式异常，原文件已保留。");
    }

    // Removed ids are kept in lower case and compared that way everywhere they are purged.
    std::set<std::string> removed;
    // Seeded with the id of every route group, so model rules and order entries for those ids are
    // purged even when no provider rule carried them.
    for (std::size_t i = 0; i < zcode_route_groups.size(); ++i) removed.insert(ascii_lower(provider_id_for_group(zcode_route_groups[i])));
    Json& provider_rules = (*provider_rules_holder)["providerRules"];
    // A rule is dropped when its providerId is managed or its providerName is a route group. A
    // dropped rule's id joins removed, so a rule with a custom id but a group name also loses its
    // model rules and order entries.
    erase_from(provider_rules, [&](const Json& rule) {
        const std::string id = text_member(rule, "providerId");
        const bool drop = (is_text_member(rule, "providerId") && is_managed_provider_id(id)) ||
                          (is_text_member(rule, "providerName") && is_route_group_name(text_member(rule, "providerName")));
        if (drop && is_text_member(rule, "providerId")) removed.insert(ascii_lower(id));
        return drop;
    });
    // The new rules are appended after the user's remaining rules, in name order.
    for (const auto& r : ordered) provider_rules.push_back(provider_rule(r));

    // An entry is purged when its id is a string that is managed or was removed, compared in lower
    // case; entries with non-string ids are kept.
    const auto purged = [&](const Json& id) {
        if (!id.is_string()) return false;
        const std::string text = id.get<std::string>();
        return is_managed_provider_id(text) || removed.count(ascii_lower(text)) > 0;
    };
    Json order = Json::array();
    // A missing or non-array providerOrder starts empty and is replaced by an array.
    if (config->contains("providerOrder") && (*config)["providerOrder"].is_array()) order = (*config)["providerOrder"];
    erase_from(order, purged);
    // The eight managed ids are appended in this fixed index order, which does not follow the
    // sorted route order.
    for (std::size_t index : {0, 1, 6, 2, 3, 7, 4, 5}) order.push_back("tamblin-" + std::to_string(index));
    (*config)["providerOrder"] = std::move(order);

    Json& model_rules = (*config)["modelConfigRules"];
    // Created when absent; a present value was already checked to be an object.
    if (model_rules.is_null()) model_rules = Json::object();
    for (const char* key : {"providerModelRules", "manualProviderModelRules"}) {
        Json& rules = model_rules[key];
        if (rules.is_null()) rules = Json::array();
        erase_from(rules, [&](const Json& rule) {
            const Json* id = core::json_get(rule, "providerId");
            return id && purged(*id);
        });
    }
    // New model rules go only into manualProviderModelRules, one for each model with known
    // capabilities.
    Json& manual = model_rules["manualProviderModelRules"];
    for (const auto& r : ordered) {
        const std::string provider_id = provider_id_for_group(r.name);
        for (const auto& model : r.models)
            if (auto caps = capabilities_of(model)) manual.push_back(model_rule(provider_id, model, *caps));
    }
    return document;
}

// Managed keys and entries named like a route group are dropped, every other entry keeps its key,
// and each route is then added under its managed id. A missing "provider" is created; a non-object
// one is refused.
core::Result<Json> merge_legacy(Json document, const std::vector<GroupRoute>& ordered) {
    Json& providers = document["provider"];
    if (providers.is_null()) providers = Json::object();
    if (!providers.is_object()) return core::fail("ZCode 供应商配置格式异常，原文件已保留。");
    Json kept = Json::object();
    for (auto it = providers.begin(); it != providers.end(); ++it) {
        const bool drop = is_managed_provider_id(it.key()) ||
                          (is_text_member(it.value(), "name") && is_route_group_name(text_member(it.value(), "name")));
        if (!drop) kept[it.key()] = std::move(it.value());
    }
    for (const auto& r : ordered) kept[provider_id_for_group(r.name)] = legacy_provider(r);
    providers = std::move(kept);
    return document;
}

// Only a path named provider_config.json gets the schema-1 skeleton. A new config.json starts as
// an empty object and goes through the legacy merge.
Json empty_document(const fs::path& path) {
    if (path.filename() != kSchemaFileName) return Json::object();
    Json doc = Json::object();
    doc["schemaVersion"] = 1u;  // as a parsed file holds it: an unsigned integer
    Json provider_rules = Json::object();
    provider_rules["providerRules"] = Json::array();
    Json model_rules = Json::object();
    model_rules["providerModelRules"] = Json::array();
    model_rules["manualProviderModelRules"] = Json::array();
    Json config = Json::object();
    config["providerConfigRules"] = std::move(provider_rules);
    config["modelConfigRules"] = std::move(model_rules);
    doc["config"] = std::move(config);
    return doc;
}

// The file's bytes, or nothing when it does not exist; the error is the user text.
core::Result<std::optional<std::string>> read_config(const fs::path& path) {
    // A missing file gives an empty optional, so the caller builds a new document; any other read
    // error becomes Unreadable.
    auto bytes = core::read_file_status(path);
    if (bytes) return std::optional<std::string>(std::move(*bytes));
    if (bytes.kind() == core::ErrorKind::NotFound) return std::optional<std::string>();
    return core::fail("无法读取 ZCode 配置文件。", core::ErrorKind::Unreadable);
}

// A file created only for us (0600, never an existing one), written whole and synced.
struct NewFile {
    core::UniqueFd fd;
    static std::optional<NewFile> create(const fs::path& path) {
        // With O_EXCL and O_NOFOLLOW, an existing file or a link at the path makes create fail
        // instead of being written through.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return std::nullopt;
        return NewFile{core::UniqueFd(fd)};
    }
    bool write_synced(std::string_view bytes) {
        // True only when every byte is written and fsync succeeds.
        return core::write_all(fd.get(), bytes) == 0 && ::fsync(fd.get()) == 0;
    }
};

}  // namespace

// An unknown name gets the bare prefix, which still counts as managed.
std::string provider_id_for_group(std::string_view name) {
    for (std::size_t i = 0; i < zcode_route_groups.size(); ++i)
        if (zcode_route_groups[i] == name) return std::string(kManagedPrefix) + std::to_string(i);
    return std::string(kManagedPrefix);
}

// Tests the prefix on the ASCII-lowered id, so "Tamblin-9" and "TAMBLIN-x" are managed too.
bool is_managed_provider_id(std::string_view id) { return ascii_lower(id).rfind(kManagedPrefix, 0) == 0; }

bool is_route_group_name(std::string_view name) {
    return std::find(zcode_route_groups.begin(), zcode_route_groups.end(), name) != zcode_route_groups.end();
}

std::optional<Json> zcode_model_capabilities(std::string_view model_id) {
    auto caps = capabilities_of(model_id);
    if (!caps) return std::nullopt;
    return capability_object(*caps);
}

// Needs as many routes as there are groups, each one valid and no name used twice. Two routes for
// the same group fail the name-set check even when the count matches.
core::Result<Json> merge_zcode_provider_rules(Json document, const std::vector<GroupRoute>& routes) {
    if (routes.size() != zcode_route_groups.size()) return core::fail(kIncomplete);
    std::set<std::string> names;
    for (const auto& r : routes) {
        if (!valid_route(r)) return core::fail(kIncomplete);
        names.insert(r.name);
    }
    if (names.size() != routes.size()) return core::fail(kIncomplete);
    if (!document.is_object()) return core::fail("ZCode 配置格式异常，原文件已保留。");

    std::vector<GroupRoute> ordered = routes;
    // Sorting by name makes the output the same whatever order the routes arrive in.
    std::sort(ordered.begin(), ordered.end(), [](const GroupRoute& a, const GroupRoute& b) { return a.name < b.name; });
    // Whether schemaVersion is present, not its value, picks the layout; merge_schema_one then
    // rejects any value other than 1.
    if (document.contains("schemaVersion")) return merge_schema_one(std::move(document), ordered);
    return merge_legacy(std::move(document), ordered);
}

core::Result<std::optional<fs::path>> write_zcode_provider_config(const fs::path& path,
                                                                   const std::vector<GroupRoute>& routes,
                                                                   const std::function<void()>& after_temp_written) {
    // A link (e.g. into a dotfiles folder) stays a link: its target is the file replaced.
    auto real = core::link_target(path);
    if (!real) return core::fail("无法读取 ZCode 配置文件。");
    const fs::path target = *real;

    auto before = read_config(target);
    // The read error's kind is passed on with its text.
    if (!before) return core::fail(before.error(), before.kind());
    Json document;
    if (*before) {
        auto read = core::read_json(**before);
        // Damaged means the file exists but does not parse; it is left as it was.
        if (!read) return core::fail("ZCode 配置文件不是有效 JSON，原文件已保留。", core::ErrorKind::Damaged);
        document = std::move(*read);
    } else {
        // The skeleton is chosen from the given path's file name, not from the link target's.
        document = empty_document(path);
    }

    auto merged = merge_zcode_provider_rules(std::move(document), routes);
    if (!merged) return core::fail(merged.error());
    // Indents with two spaces and replaces invalid UTF-8 in strings instead of failing the dump.
    const std::string bytes = merged->dump(2, ' ', false, Json::error_handler_t::replace);

    const fs::path folder = target.parent_path();
    if (folder.empty()) return core::fail("配置路径无效。");
    if (!core::ensure_dir(folder)) return core::fail("无法创建 ZCode 配置目录。");

    // The temp file sits in the target's folder, so the final rename stays within one file system;
    // the uuid keeps separate runs apart.
    const fs::path temp = folder / (".tamblin-" + core::uuid_v4() + ".tmp");
    auto out = NewFile::create(temp);
    if (!out) return core::fail("无法准备 ZCode 配置文件。");
    core::RemoveOnExit cleanup;
    // The temp path stays listed for removal until the rename succeeds and the list is emptied.
    cleanup.paths.push_back(temp);
    if (!out->write_synced(bytes)) return core::fail("无法保存 ZCode 配置。");

    // Hook run between writing the temp file and re-reading the target.
    if (after_temp_written) after_temp_written();
    // The only guard against another writer (ZCode itself) is that the file is still what we read.
    auto again = read_config(target);
    if (!again || *again != *before) return core::fail("ZCode 配置刚刚发生变化，请重新导入。");

    std::optional<fs::path> backup;
    if (*before) {
        const fs::path backup_path =
            folder / (target.filename().string() + ".tamblin-" +
                      core::local_time_text(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S") + "-" +
                      core::uuid_v4() + ".bak");
        auto saved = NewFile::create(backup_path);
        // Failing to create the backup stops before anything changes. A file that did not exist
        // before gets no backup.
        if (!saved) return core::fail("无法备份 ZCode 配置，未修改原文件。");
        if (!saved->write_synced(**before)) return core::fail("无法备份 ZCode 配置。");
        backup = backup_path;
    }

    // rename replaces the target in one step. If it fails, the original stays and the temp path is
    // still listed for removal.
    if (::rename(temp.c_str(), target.c_str()) != 0) return core::fail("无法更新 ZCode 配置。");
    cleanup.paths.clear();
    // The backup path, or nothing when no file existed before.
    return backup;
}

}  // namespace zcode
