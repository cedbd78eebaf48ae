// Installing ZCode: the disk image found on the maker's install page (or the known release),
// downloaded with progress, verified, mounted, its app checked (architecture, signature) and
// copied into an applications folder under a temporary name, then cleaned up.
#pragma once

#include <string>

#include "core/result.hpp"
#include "zcode/app_state.hpp"

namespace zcode {

// The origins of the install page and of the disk images. In test mode MORVEL_TEST_ZCODE_SITE,
// when set, stands for both.
std::string zcode_docs_origin();
std::string zcode_download_origin();

// The whole "download-zcode" action. The error is the failure text (the dispatcher reports it).
// Blocks for the whole download and install: run it on a pool thread.
core::Status install_zcode(const AppHandle& app, AppState& state);

}  // namespace zcode
