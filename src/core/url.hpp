// Checked base URLs of servers the program talks to.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace core {

// Trims the text, parses it as an absolute URL and requires http or https; drops the query, the
// fragment, a default port and every trailing "/". Errors: "服务地址格式无效。",
// "服务地址必须是 HTTP 或 HTTPS。" (also for addresses of another scheme without "//", such as
// "mailto:x").
Result<std::string> normalize_service_url(std::string_view text);

// The scheme an address starts with (a letter, then letters, digits, "+", "-" or "."; then ":"),
// as written, or "" when the text does not start with one.
std::string leading_url_scheme(std::string_view text);

}  // namespace core
