// Text helpers of the account client.
#pragma once

#include <string>
#include <string_view>

namespace account {

// `text` without white space (Unicode White_Space, the ideographic space included) at both ends.
std::string trim_space(std::string_view text);

}  // namespace account
