// Codex's config.toml as the configuration writers read and change it. A file that exists but
// cannot be read, is not UTF-8 or is not valid TOML is refused, never treated as empty; and every
// edit made by the line editor (toml_edit.hpp) is checked with a real TOML parser before it may
// be written: the result must parse, the keys the edit owns must hold what it meant to write, and
// every other key, the user's, must be exactly as it was.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace codex {

// One change of config.toml, applied in this order: the route keys stripped (strip_route_keys),
// the top-level keys set to a value written as TOML or removed (none), and the custom provider
// table replaced by the given lines (an empty list removes it; none leaves it as it is).
struct ConfigEdit {
    bool strip_route_keys = false;
    std::vector<std::pair<std::string, std::optional<std::string>>> keys;
    std::optional<std::vector<std::string>> custom_provider;
};

// Adds what set_default_model writes: model "gpt-6.1-sol" and model_reasoning_effort "high".
void add_default_model(ConfigEdit& edit);

// The text of config.toml in `codex_home`; the empty text when there is no such file. Refused
// with a text that names the file: kind Unreadable when it exists but cannot be read (no access,
// a folder, a pipe), kind Damaged when it is not UTF-8 or not valid TOML (with the parser's line,
// column and complaint).
core::Result<std::string> read_codex_config(const std::filesystem::path& codex_home);

// `text` (as read by read_codex_config) with `edit` applied, checked as above. A result that does
// not pass is refused (kind Failed) with a text that names `file` and what was wrong.
core::Result<std::string> edit_codex_config(std::string_view text, const ConfigEdit& edit,
                                            const std::filesystem::path& file);

}  // namespace codex
