// Time stamps.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace core {

// Local time as RFC 3339 with its UTC offset and as many fractional digits as needed
// (none, 3, 6 or 9), e.g. "2026-03-01T09:15:02.250+08:00".
std::string rfc3339_local(std::chrono::system_clock::time_point tp);
// Local time formatted with strftime rules, e.g. "%Y/%m/%d %H:%M:%S".
std::string local_time_text(std::chrono::system_clock::time_point tp, std::string_view fmt);

std::int64_t now_unix_ms();
std::int64_t now_unix_s();

}  // namespace core
