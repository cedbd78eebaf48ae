// The balance message that the shell sends to all three pages after every routed action.
#pragma once

#include <functional>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace app {

// The current balance message of the shared account, as last published (the first call loads
// the stored session, so call it from a pool thread).
std::optional<nlohmann::ordered_json> current_balance_message();

// Replaces where the message comes from (tests); an empty function restores the default.
void set_balance_source(std::function<std::optional<nlohmann::ordered_json>()> source);

}  // namespace app
