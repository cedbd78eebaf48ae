/*
 * Reads Codex's config.toml and applies edits to its text, refusing any file or result it cannot
 * vouch for. read_codex_config treats a missing file as empty text but refuses one that cannot be
 * read, is not UTF-8 or does not parse. edit_codex_config runs the line edits in ConfigEdit order,
 * then parses both the original and the result. edit_problem compares the two trees: each key the
 * edit owns must hold exactly the parsed value it meant to write, or be gone. Every other key,
 * compared after users_part takes the owned ones away, must be unchanged.
 */
#include "codex/config_file.hpp"

#include <algorithm>
#include <cmath>

#include <toml++/toml.h>

#include "codex/toml_edit.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace codex {

namespace fs = std::filesystem;

namespace {

// The route keys strip_route_keys may take away.
constexpr const char* kRouteKeys[] = {"base_url", "wire_api", "service_tier"};

// The text of a parser's complaint: "第 L 行第 C 列：description".
std::string where(const toml::parse_error& e) {
    // Line and column are where the parser's complaint begins.
    return "第 " + std::to_string(e.source().begin.line) + " 行第 " + std::to_string(e.source().begin.column) +
           " 列：" + std::string(e.description());
}

// A path at the end of a text, so that the user-text filter can hide it without eating the rest.
std::string located(const fs::path& file) { return "文件位置：" + core::utf8_valid(file.string()); }

// Only called once `same` has matched both node types, so both as<T>() casts point at a value.
template <class T>
bool same_value(const toml::node& a, const toml::node& b) {
    return a.as<T>()->get() == b.as<T>()->get();
}

// Whether two parsed values are the same TOML data (a NaN equals a NaN: the value did not change).
bool same(const toml::node& a, const toml::node& b) {
    // Different types never match: integer 1 and float 1.0 count as different data.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case toml::node_type::table: {
            const toml::table& ta = *a.as_table();
            const toml::table& tb = *b.as_table();
            // Equal sizes plus every key of `a` found in `b` means the key sets are equal; key
            // order is ignored.
            if (ta.size() != tb.size()) return false;
            for (const auto& [key, value] : ta) {
                const toml::node* other = tb.get(key.str());
                if (!other || !same(value, *other)) return false;
            }
            return true;
        }
        case toml::node_type::array: {
            const toml::array& aa = *a.as_array();
            const toml::array& ab = *b.as_array();
            if (aa.size() != ab.size()) return false;
            for (std::size_t i = 0; i < aa.size(); ++i) {
                if (!same(aa[i], ab[i])) return false;
            }
            return true;
        }
        case toml::node_type::floating_point: {
            const double x = a.as_floating_point()->get();
            const double y = b.as_floating_point()->get();
            // Plain == would call a NaN that was there before and is still there a change.
            return x == y || (std::isnan(x) && std::isnan(y));
        }
        case toml::node_type::string: return same_value<std::string>(a, b);
        case toml::node_type::integer: return same_value<std::int64_t>(a, b);
        case toml::node_type::boolean: return same_value<bool>(a, b);
        case toml::node_type::date: return same_value<toml::date>(a, b);
        case toml::node_type::time: return same_value<toml::time>(a, b);
        case toml::node_type::date_time: return same_value<toml::date_time>(a, b);
        default: return false;
    }
}

// Two missing nodes match; one missing and one present do not.
bool same_or_both_missing(const toml::node* a, const toml::node* b) {
    if (!a || !b) return !a && !b;
    return same(*a, *b);
}

// The document without what the edit owns: its top-level keys and, when it writes the custom
// provider, model_providers.custom (and model_providers itself once nothing else is left in it).
toml::table users_part(toml::table doc, const std::vector<std::string>& owned, bool custom_owned) {
    // `doc` is a by-value copy, so the caller's tree is untouched; erasing an absent key does
    // nothing.
    for (const auto& key : owned) doc.erase(key);
    if (custom_owned) {
        if (toml::table* providers = doc["model_providers"].as_table()) {
            providers->erase("custom");
            // The user's other providers keep model_providers in place; it goes only when custom
            // was its last entry.
            if (providers->empty()) doc.erase("model_providers");
        }
    }
    return doc;
}

// Why `after` is not `before` with `edit` applied, or nothing when it is.
std::optional<std::string> edit_problem(std::string_view before_text, const toml::table& before,
                                        const toml::table& after, const ConfigEdit& edit) {
    std::vector<std::string> owned;  // top-level keys the edit may change
    if (edit.strip_route_keys) {
        // service_tier goes only when the line editor reads it as "default" (strip_route_keys).
        std::string tier = read_toml_string(before_text, "service_tier");
        for (char& c : tier) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        for (const char* key : kRouteKeys) {
            // A non-default tier is not owned, so the comparison further down requires it to be
            // unchanged.
            if (std::string_view(key) == "service_tier" && tier != "default") continue;
            owned.emplace_back(key);
            // A stripped key that survives the line editor refuses the whole edit.
            if (after.contains(key)) return "未能移除 " + std::string(key);
        }
    }
    for (const auto& [key, value] : edit.keys) {
        owned.push_back(key);
        const toml::node* now = after.get(key);
        // A key with no value asks for removal, so it only has to be absent.
        if (!value) {
            if (now) return "未能移除 " + key;
            continue;
        }
        toml::table wanted;
        try {
            // The wanted node comes from parsing "key = value". For example, key model with value
            // "x" gives {model = "x"}, and the values are compared as data, not as text.
            wanted = toml::parse(key + " = " + *value + "\n");
        } catch (const toml::parse_error&) {
            return "要写入的 " + key + " 不是有效的 TOML 值";
        }
        if (!now || !same(*now, *wanted.get(key))) return key + " 未能写入预期的值";
    }
    if (edit.custom_provider) {
        const toml::node* now = after.at_path("model_providers.custom").node();
        // An empty line list asks for the table's removal.
        if (edit.custom_provider->empty()) {
            if (now) return "未能移除 [model_providers.custom]";
        } else {
            std::string lines;
            // The lines are parsed as a document of their own, and the wanted node is looked up at
            // model_providers.custom within it.
            for (const auto& line : *edit.custom_provider) lines += line + "\n";
            toml::table wanted;
            try {
                wanted = toml::parse(lines);
            } catch (const toml::parse_error&) {
                return "要写入的 [model_providers.custom] 不是有效的 TOML";
            }
            if (!now || !same(*now, *wanted.at_path("model_providers.custom").node()))
                return "[model_providers.custom] 未能写入预期的内容";
        }
    }
    // Both sides lose the same owned keys; anything left must match in both directions.
    const toml::table mine_before = users_part(before, owned, edit.custom_provider.has_value());
    const toml::table mine_after = users_part(after, owned, edit.custom_provider.has_value());
    // The first pass catches the user's keys that were changed or removed; the second catches new
    // ones.
    for (const auto& [key, value] : mine_before) {
        if (!same_or_both_missing(&value, mine_after.get(key.str()))) return "会改变设置 " + std::string(key.str());
    }
    for (const auto& [key, value] : mine_after) {
        if (!mine_before.contains(key.str())) return "会加入设置 " + std::string(key.str());
    }
    return std::nullopt;
}

}  // namespace

// Appended after whatever keys the edit already holds, so these two are applied last of the key
// edits.
void add_default_model(ConfigEdit& edit) {
    edit.keys.emplace_back("model", kDefaultModelToml);
    edit.keys.emplace_back("model_reasoning_effort", kDefaultEffortToml);
}

core::Result<std::string> read_codex_config(const fs::path& codex_home) {
    const fs::path file = codex_home / "config.toml";
    auto text = core::read_file_status(file);
    if (!text) {
        // A missing file is the empty text, which the edits then build on.
        if (text.kind() == core::ErrorKind::NotFound) return std::string();
        // The reading error names the file and why; this says what was kept.
        return core::fail("Codex 的配置文件读取失败：" + text.error() + "为免覆盖其中的设置，未做任何修改。" + located(file),
                          core::ErrorKind::Unreadable);
    }
    // utf8_valid's form of the text differs from the text only when the file holds bytes that are
    // not UTF-8.
    if (core::utf8_valid(*text) != *text) {
        return core::fail("Codex 的配置文件 config.toml 含有不是 UTF-8 的字节，为免覆盖其中的设置，未做任何修改。" +
                              located(file),
                          core::ErrorKind::Damaged);
    }
    try {
        (void)toml::parse(*text);
    } catch (const toml::parse_error& e) {
        return core::fail("Codex 的配置文件 config.toml 不是有效的 TOML（" + where(e) +
                              "），请修正后重试；未做任何修改。" + located(file),
                          core::ErrorKind::Damaged);
    }
    return std::move(*text);
}

core::Result<std::string> edit_codex_config(std::string_view text, const ConfigEdit& edit, const fs::path& file) {
    auto refuse = [&](const std::string& why) {
        return core::fail("无法安全地修改 Codex 的配置文件 config.toml（" + why + "），为免改动其中的其他设置，未做任何修改。" +
                          located(file));
    };
    // Each step works on the previous step's output, so a later key edit sees the earlier ones.
    std::string out = edit.strip_route_keys ? strip_route_keys(text) : std::string(text);
    for (const auto& [key, value] : edit.keys) {
        out = value ? set_toml_key(out, key, *value) : remove_toml_key(out, key);
    }
    if (edit.custom_provider) out = replace_custom_provider_table(out, *edit.custom_provider);

    toml::table before;
    toml::table after;
    try {
        // Parsed here too, so a text that did not come through read_codex_config is also refused
        // when invalid.
        before = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return refuse("原文件不是有效的 TOML：" + where(e));
    }
    try {
        after = toml::parse(out);
    } catch (const toml::parse_error& e) {
        return refuse("修改结果不是有效的 TOML：" + where(e));
    }
    if (auto problem = edit_problem(text, before, after, edit)) return refuse(*problem);
    return out;
}

}  // namespace codex
