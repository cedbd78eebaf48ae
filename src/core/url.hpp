// Checked base URLs of servers the program talks to.
#pragma once

#include <optional>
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

struct UrlOrigin {
    std::string scheme;  // lower case
    std::string host;    // lower case; an IPv6 address keeps its brackets
};
// Scheme and host of an absolute "scheme://" URL of any scheme; nothing when it does not parse.
std::optional<UrlOrigin> url_scheme_and_host(std::string_view text);

}  // namespace core
