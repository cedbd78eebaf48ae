// The page enhancements every attach lends: the joined page scripts, the balance push into the
// page, the monitor of a published session and the page's bridge requests, put together for
// the Codex start (set_page_enhancement).
#pragma once

#include <functional>

#include "codex/codex_start.hpp"
#include "codex/inject_scripts.hpp"
#include "core/result.hpp"

namespace codex {

// `open_topup` is the shell's hand-over of a top-up request to the Codex page.
PageEnhancement make_page_enhancement(const PageScripts& scripts, std::function<core::Status()> open_topup);

// Installs make_page_enhancement(...) for every later attach.
void install_page_enhancement(const PageScripts& scripts, std::function<core::Status()> open_topup);

}  // namespace codex
