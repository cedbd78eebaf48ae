// Where ZCode keeps its files for the current user.
#pragma once

#include <filesystem>

#include "core/result.hpp"

namespace zcode {

// The user's home folder; in test mode the folder "zcode/home" below the test data root.
// Error: "无法获取当前用户目录。".
core::Result<std::filesystem::path> zcode_user_home();

// In "<home>/.zcode/v2": "provider_config.json" when it exists or when "config.json" does not,
// otherwise "config.json". Only tests for existence; creates nothing.
std::filesystem::path zcode_config_path(const std::filesystem::path& home);

// The folder holding the configuration file (what the page's "本地目录" opens).
core::Result<std::filesystem::path> zcode_config_dir();

}  // namespace zcode
