// The Codex side's settings record and its file settings.json (the password is never in it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace codex {

struct Settings {
    std::string base_url;    // account server address shown in the login form
    std::string username;    // last user name
    std::uint16_t debug_port = 9230;  // preferred remote-debugging port for Codex
};

// Writes {"baseUrl", "username", "debugPort"} pretty-printed (two spaces) with a final "\n",
// replacing the file atomically.
core::Status save_codex_settings(const std::filesystem::path& path, const Settings& settings);

}  // namespace codex
