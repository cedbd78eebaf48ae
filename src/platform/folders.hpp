// The user's folders that the installers write to. In test mode both lie below the test data
// root, so that no test touches the real Downloads or applications folder.
#pragma once

#include <filesystem>

#include "core/result.hpp"

namespace platform {

// "/Applications" (test mode: <test root>/Applications).
std::filesystem::path system_applications_dir();

// The user's Downloads folder: <home>/Downloads (test mode: <test root>/Downloads); an error
// when the home folder is unknown.
core::Result<std::filesystem::path> downloads_dir();

}  // namespace platform
