// Text helpers of the account client.
#pragma once

#include <string>
#include <string_view>

namespace account {

// `text` without white space (Unicode White_Space, the ideographic space included) at both ends.
std::string trim_space(std::string_view text);

// A name from the server as the pages show it: without control characters (C0, DEL, C1), line
// and paragraph separators and the bidirectional controls (marks, embeddings, overrides,
// isolates), which could hide or reorder what the user reads; bytes that are not UTF-8 become
// U+FFFD. Stored values stay as received.
std::string display_text(std::string_view text);

}  // namespace account
