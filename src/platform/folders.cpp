/*
 * Picks the installers' target folders: below the test data root when one is set, else the fixed
 * applications folder or Downloads in the home folder.
 */
#include "platform/folders.hpp"

#include "core/paths.hpp"

namespace platform {

std::filesystem::path system_applications_dir() {
    if (auto root = core::test_appdata_dir()) return *root / "Applications";
    return "/Applications";
}

core::Result<std::filesystem::path> downloads_dir() {
    if (auto root = core::test_appdata_dir()) return *root / "Downloads";
    if (auto home = core::home_dir()) return *home / "Downloads";
    return core::fail("无法确定用户目录。");
}

}  // namespace platform
