#include "codex/ccswitch_import.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "codex/api_url.hpp"
#include "codex/app_state.hpp"
#include "codex/toml_edit.hpp"
#include "codex/unicode_text.hpp"
#include "codex/vault.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"

namespace codex {

namespace fs = std::filesystem;
using core::Json;

namespace {

// A member that is a non-empty text.
std::optional<std::string> nonempty_text(const Json* v) {
    if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
    return std::nullopt;
}

std::string text_or_empty(const Json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

std::string endpoint_key(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    for (char& c : url)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return url;
}

bool duplicates_existing(const std::vector<Profile>& profiles, const Profile& route) {
    const std::string key = endpoint_key(route.endpoint_url);
    return std::any_of(profiles.begin(), profiles.end(), [&](const Profile& p) {
        return p.id == route.id || (endpoint_key(p.endpoint_url) == key && p.api_key == route.api_key);
    });
}

// The route a provider row gives, or nothing when the row is skipped.
std::optional<Profile> route_from_row(const std::string& id, const std::string& name, const std::string& settings_text,
                                      const std::string& meta_text) {
    static const RE2 kWireResponses("(?im)^\\s*wire_api\\s*=\\s*[\"']responses[\"']");
    const auto settings_doc = core::read_json(settings_text);
    const auto meta_doc = core::read_json(meta_text);
    if (!settings_doc || !meta_doc) return std::nullopt;
    const Json& settings = *settings_doc;
    const Json& meta = *meta_doc;

    const Json* format_member = core::json_get(settings, "apiFormat");
    const std::string format = unicode_lower(format_member ? text_or_empty(format_member)
                                                           : text_or_empty(core::json_get(meta, "apiFormat")));
    const std::string config = text_or_empty(core::json_get(settings, "config"));
    const bool responses = format == "openai_responses" ||
                           (RE2::PartialMatch(config, kWireResponses) && format != "openai_chat" && format != "anthropic");
    if (!responses) return std::nullopt;

    std::optional<std::string> base_url = nonempty_text(core::json_get(settings, "base_url"));
    if (!base_url) {
        if (std::string found = find_toml_string(config, "base_url"); !found.empty()) base_url = found;
    }
    if (!base_url) base_url = nonempty_text(core::json_get(meta, "base_url"));

    std::optional<std::string> key;
    if (const Json* auth = core::json_get(settings, "auth")) key = nonempty_text(core::json_get(*auth, "OPENAI_API_KEY"));
    if (!key) {
        if (std::string found = find_toml_string(config, "experimental_bearer_token"); !found.empty()) key = found;
    }

    const std::string trimmed_name(unicode_trim(name));
    if (!base_url || !key || trimmed_name.empty()) return std::nullopt;
    auto endpoint = normalize_api_url(*base_url);
    if (!endpoint) return std::nullopt;

    Profile route;
    route.id = profile_id("cc-switch", id);
    route.name = trimmed_name;
    route.source = "CC Switch";
    route.source_id = id;
    route.endpoint_url = *endpoint;
    if (std::string model = find_toml_string(config, "model"); !model.empty()) route.model = model;
    if (std::string effort = find_toml_string(config, "model_reasoning_effort"); !effort.empty())
        route.reasoning_effort = effort;
    route.api_key = std::string(unicode_trim(*key));
    return route;
}

// One provider as read, with what it is ordered by.
struct ProviderRow {
    std::optional<std::string> id, name, settings, meta;
    std::int64_t order_class = 0;  // 0 no value, 1 a number, 2 a text, 3 anything else
    bool order_is_integer = false;
    std::int64_t order_integer = 0;
    std::string order_text;  // the value as text (numbers that are not whole compare by it)
};

// sort_index, then name, both ascending, as SQLite orders them.
bool sorted_before(const ProviderRow& a, const ProviderRow& b) {
    if (a.order_class != b.order_class) return a.order_class < b.order_class;
    if (a.order_class == 1) {
        if (a.order_is_integer && b.order_is_integer) {
            if (a.order_integer != b.order_integer) return a.order_integer < b.order_integer;
        } else {
            const double x = std::strtod(a.order_text.c_str(), nullptr);
            const double y = std::strtod(b.order_text.c_str(), nullptr);
            if (x != y) return x < y;
        }
    } else if (a.order_class > 1 && a.order_text != b.order_text) {
        return a.order_text < b.order_text;
    }
    return a.name.value_or(std::string()) < b.name.value_or(std::string());
}

}  // namespace

core::Result<CcSwitchCounts> import_ccswitch_into(VaultState& v) {
    CcSwitchCounts counts;
    std::error_code ec;
    if (!fs::exists(v.cc_switch_db, ec)) return counts;
    // The routes are merged into the stored ones: they must have been read.
    if (auto loaded = reload_unread_vault(v); !loaded) return core::fail(loaded.error());

    auto db = core::sqlite::Database::open(v.cc_switch_db, core::sqlite::Database::Mode::ReadOnly);
    if (!db) return core::fail(db.error());
    auto rows = db->prepare(kCcSwitchQuery);
    if (!rows) return core::fail(rows.error());
    std::vector<ProviderRow> providers;
    bool first = true;
    for (;;) {
        auto step = rows->step();
        if (!step) {
            // A query that cannot start fails the import; a row that cannot be read ends the
            // reading and counts as skipped, and what was read before it is kept.
            if (first) return core::fail(step.error());
            rows->reset();
            ++counts.skipped;
            break;
        }
        first = false;
        if (!*step) break;
        ProviderRow row;
        row.id = rows->column_text(0);
        row.name = rows->column_text(1);
        row.settings = rows->column_text(2);
        row.meta = rows->column_text(3);
        row.order_class = rows->column_int(4);
        row.order_is_integer = rows->column_int(5) != 0;
        row.order_integer = rows->column_int(6);
        row.order_text = rows->column_text(7).value_or(std::string());
        providers.push_back(std::move(row));
    }
    std::stable_sort(providers.begin(), providers.end(), sorted_before);

    for (const ProviderRow& p : providers) {
        std::optional<Profile> route;
        if (p.id && p.name && p.settings && p.meta) route = route_from_row(*p.id, *p.name, *p.settings, *p.meta);
        if (!route || duplicates_existing(v.profiles, *route)) {
            ++counts.skipped;
            continue;
        }
        v.profiles.push_back(std::move(*route));
        ++counts.imported;
    }
    if (auto saved = save_vault_state(v); !saved) return core::fail(saved.error());
    return counts;
}

core::Status import_ccswitch_profiles(const AppHandle& app, AppState& state) {
    CcSwitchCounts counts;
    {
        std::lock_guard lock(state.vault.lock);
        auto imported = import_ccswitch_into(state.vault.state);
        if (!imported) return core::fail(imported.error());
        counts = *imported;
    }
    vault_snapshot(state.vault, [&app](const Json& message) { emit_codex_message(app, message); });
    const std::string text = "第三方 API 导入完成：导入 " + std::to_string(counts.imported) + " 条，跳过 " +
                             std::to_string(counts.skipped) + " 条。";
    send_codex_toast(app, text, false);
    write_codex_log(app, text, "ok");
    return {};
}

}  // namespace codex
