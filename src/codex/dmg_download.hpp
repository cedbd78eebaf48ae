// Fetching the Codex desktop app's disk image into the user's Downloads folder, with progress on
// the Codex page, and showing the finished file in the file manager.
#pragma once

#include <string>

#include "codex/app_handle.hpp"
#include "core/result.hpp"

namespace codex {

// The image's address; in test mode MORVEL_TEST_CODEX_DMG_URL, when set, replaces it.
std::string codex_dmg_url();

// The whole action: step, status and progress messages, the download into a free name in the
// Downloads folder, the reveal. The error is the failure text (the dispatcher reports it).
// Blocks for the whole download: run it on a pool thread.
core::Status download_codex_dmg(const AppHandle& app);

}  // namespace codex
