/*
 * Resolves the user's home folder (a folder under the test data root in test mode) and the ZCode
 * configuration file beneath it. zcode_config_dir chains the two lookups.
 */
#include "zcode/paths.hpp"

#include <system_error>

#include "core/paths.hpp"

namespace zcode {

namespace fs = std::filesystem;

core::Result<fs::path> zcode_user_home() {
    if (auto root = core::test_appdata_dir()) return *root / "zcode" / "home";
    if (auto home = core::home_dir()) return *home;
    return core::fail("无法获取当前用户目录。");
}

fs::path zcode_config_path(const fs::path& home) {
    const fs::path folder = home / ".zcode" / "v2";
    const fs::path schema_file = folder / "provider_config.json";
    const fs::path older_file = folder / "config.json";
    std::error_code ec;
    // Existence errors count as absent. If neither file exists, or both do, provider_config.json
    // is chosen; config.json is picked only when it exists alone.
    if (fs::exists(schema_file, ec) || !fs::exists(older_file, ec)) return schema_file;
    return older_file;
}

core::Result<fs::path> zcode_config_dir() {
    auto home = zcode_user_home();
    if (!home) return core::fail(home.error());
    return zcode_config_path(*home).parent_path();
}

}  // namespace zcode
