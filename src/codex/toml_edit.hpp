// Line-based edits of Codex's config.toml: only the top-level keys and the one provider table
// this program owns are touched, so the user's other settings, comments and line order survive
// every rewrite. The lines are read as TOML statements, so the lines of a multi-line string or
// array are values (never a header or a key), keys may be quoted, and a leading byte-order mark
// stays in front. Every edit that is written is checked with a real TOML parser (config_file.hpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace codex {

// The text split into lines after "\r\n" and lone "\r" became "\n" (no empty last line for a
// text that ends in a line break).
std::vector<std::string> toml_lines(std::string_view text);

// The quoted value of the first top-level `key = "..."` or `key = '...'`, trimmed; empty when the
// key is absent at the top level or its value is not a quoted string.
std::string read_toml_string(std::string_view text, std::string_view key);

// The first non-empty quoted value of `key` at any line start anywhere in the text, the key
// compared without regard to ASCII case; trimmed, or empty when none.
std::string find_toml_string(std::string_view text, std::string_view key);

// The content of a TOML basic string (to be put between double quotes): backslash, double
// quote and every control character escaped, invalid UTF-8 replaced by U+FFFD.
std::string escape_toml_string(std::string_view text);

// Sets the top-level `key` to `value` (already TOML, e.g. a quoted escaped string or true): the
// first top-level occurrence is replaced, later ones dropped, and a new key goes above the first
// table (or at the top when there is none).
std::string set_toml_key(std::string_view text, std::string_view key, std::string_view value);

// Drops every top-level line of `key`.
std::string remove_toml_key(std::string_view text, std::string_view key);

// Removes the table [model_providers.custom] in every spelling (quoted key parts, an array of
// such tables, tables below it, dotted keys or an inline table that reach into it) with its keys,
// drops trailing blank lines and appends `lines` (after one empty line when anything remains).
std::string replace_custom_provider_table(std::string_view text,
                                          const std::vector<std::string>& lines);

// Removes the top-level base_url and wire_api, and service_tier when it is "default" (any case).
std::string strip_route_keys(std::string_view text);

// The values set_default_model writes, as TOML.
inline constexpr const char* kDefaultModelToml = "\"gpt-6.1-sol\"";
inline constexpr const char* kDefaultEffortToml = "\"high\"";

// Sets model = "gpt-6.1-sol" and model_reasoning_effort = "high".
std::string set_default_model(std::string_view text);

}  // namespace codex
