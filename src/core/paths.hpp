// Where the program keeps its data, and whether it runs in test mode.
#pragma once

#include <filesystem>
#include <optional>

namespace core {

// The test data root: MORVEL_TEST_APPDATA, read on every call. Present with any value,
// the empty text included, means test mode.
std::optional<std::filesystem::path> test_appdata_dir();
bool test_mode();

// The user's home folder: HOME when set and not empty, else the user database.
std::optional<std::filesystem::path> home_dir();

// The real data folder, home / "Library/Application Support/top.quenvar.morvelpro", also in
// test mode (the run log always lives here).
std::optional<std::filesystem::path> app_data_dir();

}  // namespace core
