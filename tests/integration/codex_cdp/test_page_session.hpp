// A stand-in for Codex's page behind a session channel: answers every call with
// {"result":{"value":true}} and forwards the JSON argument of "...)(<json>)" expressions; runs
// until the session is closed.
#pragma once

#include <functional>

#include "codex/cdp_session.hpp"

namespace cdptest {

codex::CdpSession spawn_test_page_session(std::function<void(codex::Json)> forward);

}  // namespace cdptest
