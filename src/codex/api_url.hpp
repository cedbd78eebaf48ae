// The check of a route's API base URL.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace codex {

// normalize_service_url, then refuses loopback hosts (localhost, 127.0.0.1, [::1]), which would
// need a local route: "API 请求地址无效或需要本地路由。".
core::Result<std::string> normalize_api_url(std::string_view text);

}  // namespace codex
