// Requests of the scripts injected into Codex's page. The page calls the binding
// "__codexLauncherBridge" with {id, path, payload, ts}; the DevTools session hands each call
// here, and the answer goes back as a call of window.__codexLauncherResolve in the calling
// page context. Path failures are answered in the result ({ok: false, error}), never by a
// failed evaluation.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "codex/cdp_session.hpp"
#include "core/json_fwd.hpp"
#include "core/result.hpp"

namespace codex {

struct AppState;

// Balance refreshes asked for by the page are at most this often.
inline constexpr std::int64_t kBridgeBalanceRefreshMs = 2000;
inline constexpr const char* kUsageLogQuery = "/api/log/self?type=2&p=1&page_size=50&start_timestamp=";

struct PageBridge {
    // The Codex module state: the shared account, the HTTP client and codex_home.
    std::shared_ptr<AppState> state;
    // Selects the Codex page in the program's window and asks it to open its top-up dialog.
    std::function<core::Status()> open_topup;
};

// The result object of one request path (blocking: relay server calls and file work).
core::Json bridge_result(const PageBridge& bridge, std::string_view path, const core::Json& payload);

// "window.__codexLauncherResolve(<answer as a JSON string literal>)" for {id, result}; `id` is
// the request's id when it is a text, else "".
std::string bridge_answer_expression(const core::Json& request_id, const core::Json& result);

// The whole request: parse the binding event's params, compute the result, evaluate the
// answer in the calling context. Blocking; the answer's outcome is ignored.
void handle_bridge_request(const PageBridge& bridge, const CdpSession& session, const core::Json& params);

// The log query window of "/usage/resolve" for the page's `observedAt` (Unix ms, any JSON
// number; absent or not a number: `now_ms`): start = t - 180 (not below 0), end = t + 30,
// with t the time in whole seconds. Out-of-range numbers are clamped to what a signed 64-bit
// millisecond time holds before they are converted.
struct UsageWindow {
    std::int64_t start = 0;
    std::int64_t end = 0;
};
UsageWindow usage_query_window(const core::Json* observed_at, std::int64_t now_ms);

}  // namespace codex
