// The ZCode page's "import-api" and "reset-api-profiles": one relay token per route group, its
// key and the group's model list, written into ZCode's provider configuration.
#pragma once

#include <string>
#include <vector>

#include "core/json_fwd.hpp"
#include "core/result.hpp"
#include "zcode/app_state.hpp"

namespace zcode {

// The route key of a key text the relay sent; the error is the "missing key" text.
core::Result<std::string> zcode_route_key(const std::string& text);

// The model ids of a model-list answer: the `id` texts of `data`, trimmed, empty ones and
// repeats dropped, in answer order.
std::vector<std::string> zcode_model_ids(const core::Json& answer);

// The whole import; `action` only selects the closing toast. Sends its step, log, summary,
// status and toast messages; a failure is the error text for the dispatcher.
core::Status import_zcode_routes(const AppHandle& app, AppState& state, const std::string& action);

}  // namespace zcode
