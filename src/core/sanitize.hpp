// Turning raw error texts into what a user may see: no keys, home paths or web addresses.
#pragma once

#include <string>
#include <string_view>

namespace core {

// The user-facing text of an error: hides keys ("[已隐藏令牌]"), user home paths
// ("[已隐藏路径]") and web addresses ("[已隐藏地址]"), keeps at most 280 characters, maps known
// English failures to Chinese sentences and replaces other English-only text by a generic
// sentence. Never fails; the result is always valid UTF-8.
std::string sanitize_error_text(std::string_view text);

// The Claude side's simpler cleaning: hides keys with six or more key characters as
// "[已隐藏密钥]" and keeps at most 800 characters. The result is always valid UTF-8.
std::string redact_api_keys(std::string_view text);

}  // namespace core
