/*
 * Answers requests that the Codex page sends through the CDP session. handle_bridge_request parses
 * the request, which arrives as a JSON string. bridge_result then routes it by path to the top-up,
 * balance, usage, context or thread-delete handler. The result goes back by evaluating a call to
 * window.__codexLauncherResolve in the page's execution context. Balance and usage work under the
 * account lock and query the account server, while the thread paths work on files under the Codex
 * home. Failures built here take the form {ok: false, error}.
 */
#include "codex/page_bridge.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "account/operations.hpp"
#include "account/request.hpp"
#include "account/state.hpp"
#include "account/store.hpp"
#include "codex/app_state.hpp"
#include "codex/thread_data.hpp"
#include "core/json.hpp"
#include "core/timefmt.hpp"

namespace codex {
using core::Json;
using core::json_first;
using core::json_get;

namespace {

// The usage log is searched from 180 s before the observed time to 30 s after it.
constexpr std::int64_t kWindowBefore = 180;  // seconds before the observed time
constexpr std::int64_t kWindowAfter = 30;    // seconds after it
// Prices per million tokens, used only for an estimate when the log entry has no quota.
constexpr double kInputUsdPerMillion = 2.5;
constexpr double kOutputUsdPerMillion = 10;

Json failed(std::string error) {
    Json j = Json::object();
    j["ok"] = false;
    j["error"] = std::move(error);
    return j;
}

// Handled before the state check, since it needs only the bridge's callback.
Json topup_result(const PageBridge& bridge) {
    core::Status done = bridge.open_topup ? bridge.open_topup() : core::fail("界面不可用。");
    if (!done) return failed(done.error());
    Json j = Json::object();
    j["ok"] = true;
    return j;
}

Json balance_result(AppState& state) {
    auto account = state.account->lock();
    // The balance is fetched again only when signed in and the last refresh is at least
    // kBridgeBalanceRefreshMs old; a failed refresh is ignored and the held figures are returned.
    if (account->logged_in && core::now_unix_ms() - account->last_refresh_ms >= kBridgeBalanceRefreshMs)
        (void)account::refresh_balance(*account, state.client);
    Json message = account::balance_payload(*account);
    message["ok"] = true;
    return message;
}

Json usage_result(AppState& state, const Json& payload) {
    auto account = state.account->lock();
    if (!account->logged_in) {
        Json j = Json::object();
        j["ok"] = true;
        j["costReady"] = false;
        j["costText"] = "需登录";
        j["balanceText"] = "未登录";
        j["loggedIn"] = false;
        return j;
    }
    UsageWindow window = usage_query_window(json_get(payload, "observedAt"), core::now_unix_ms());
    // The window's start and end seconds are appended to the log query.
    std::string query = std::string(kUsageLogQuery) + std::to_string(window.start) +
                        "&end_timestamp=" + std::to_string(window.end);
    std::optional<Json> entry;
    // A failed log request is not an error: the answer then falls back to the payload's token
    // counts and an estimate. Only the first entry of `items` (else `data`) is used.
    if (auto data = account::account_get_data(*account, state.client, "GET", query)) {
        const Json* list = json_get(*data, "items");
        if (!list) list = json_get(*data, "data");
        if (list && list->is_array() && !list->empty()) entry = list->front();
    }
    // Unlike the log read, a failed balance refresh fails the whole answer.
    if (auto refreshed = account::refresh_balance(*account, state.client); !refreshed)
        return failed(refreshed.error());

    // The log entry's member when there is an entry holding one of `keys`, else the payload's.
    auto pick = [&](std::initializer_list<std::string_view> keys, std::string_view fallback) -> const Json* {
        if (entry)
            if (const Json* v = json_first(*entry, keys)) return v;
        return json_get(payload, fallback);
    };
    double input = core::json_f64(pick({"prompt_tokens", "promptTokens"}, "inputTokens"));
    double output = core::json_f64(pick({"completion_tokens", "completionTokens"}, "outputTokens"));
    const Json* quota = entry ? json_get(*entry, "quota") : nullptr;
    // -1 marks that no quota was logged; costReady is false in that case.
    double cost_quota = quota ? core::json_f64(quota) : -1;
    std::string cost_text;
    if (cost_quota >= 0) {
        cost_text = account::format_usd(cost_quota / account::kQuotaPerUsd);
    } else {
        // For example, 200000 input and 10000 output tokens give 0.2 × 2.5 + 0.01 × 10 = 0.6 USD,
        // shown as an approximate amount; an estimate of 0 shows the settling text.
        double estimate = input / 1000000 * kInputUsdPerMillion + output / 1000000 * kOutputUsdPerMillion;
        cost_text = estimate > 0 ? "约 " + account::format_usd(estimate) : std::string("结算中…");
    }
    const Json* model = pick({"model_name", "model"}, "model");

    Json j = Json::object();
    j["ok"] = true;
    j["costReady"] = cost_quota >= 0;
    j["costText"] = cost_text;
    j["costQuota"] = cost_quota;
    j["balanceText"] = account->balance_text;
    j["usedText"] = account->used_text;
    j["quota"] = account->quota;
    j["usedQuota"] = account->used_quota;
    j["username"] = account->username;
    j["loggedIn"] = true;
    j["inputTokens"] = input;
    j["outputTokens"] = output;
    j["totalTokens"] = input + output;
    j["model"] = model && model->is_string() ? model->get<std::string>() : std::string();
    j["logId"] = entry ? core::json_text(json_get(*entry, "id")) : std::string();
    return j;
}

Json thread_delete_result(AppState& state, const Json& payload) {
    std::string thread_id = core::json_string(payload, "threadId");
    // An id with nothing left after sanitising is refused before any file is touched.
    if (sanitize_thread_id(thread_id).empty()) return failed("thread_missing");
    auto removed = delete_thread_data(state.codex_home, thread_id);
    if (!removed) return failed(removed.error());
    return *removed;
}

}  // namespace

UsageWindow usage_query_window(const Json* observed_at, std::int64_t now_ms) {
    // A missing or non-numeric observedAt uses the current time.
    std::int64_t ms = now_ms;
    // Unsigned is tested first because such values also pass is_number_integer; values above the
    // int64 maximum are clamped to it.
    if (observed_at && observed_at->is_number_unsigned()) {
        auto v = observed_at->get<std::uint64_t>();
        ms = v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(v);
    } else if (observed_at && observed_at->is_number_integer()) {
        ms = observed_at->get<std::int64_t>();
    } else if (observed_at && observed_at->is_number_float()) {
        // Clamped first: converting a value outside the 64-bit range would be undefined.
        ms = account::truncate_to_i64(observed_at->get<double>());
    }
    std::int64_t t = ms / 1000;  // toward zero, like the division of the time itself
    UsageWindow w;
    // For example, an observedAt of 1000500 ms gives t = 1000 and the window 820..1030; 100000 ms
    // gives t = 100, with the start clamped from -80 to 0.
    w.start = std::max<std::int64_t>(t - kWindowBefore, 0);
    w.end = t + kWindowAfter;
    return w;
}

Json bridge_result(const PageBridge& bridge, std::string_view path, const Json& payload) {
    if (path == "/launcher/topup") return topup_result(bridge);
    // Every path except top-up needs the app state.
    if (!bridge.state) return failed("unsupported_path");
    AppState& state = *bridge.state;
    if (path == "/balance/get") return balance_result(state);
    if (path == "/usage/resolve") return usage_result(state, payload);
    if (path == "/context/get") return thread_context_usage(state.codex_home, core::json_string(payload, "threadId"));
    if (path == "/thread/delete") return thread_delete_result(state, payload);
    return failed("unsupported_path");
}

std::string bridge_answer_expression(const Json& request_id, const Json& result) {
    Json answer = Json::object();
    // A non-string id is answered with an empty one.
    answer["id"] = request_id.is_string() ? request_id : Json("");
    answer["result"] = result;
    constexpr auto replace = Json::error_handler_t::replace;
    // The replace handler substitutes invalid UTF-8 instead of throwing.
    std::string text = answer.dump(-1, ' ', false, replace);
    // The answer text is dumped a second time, so it reaches the page as one quoted JSON string
    // argument rather than as an object literal.
    return "window.__codexLauncherResolve(" + Json(text).dump(-1, ' ', false, replace) + ")";
}

void handle_bridge_request(const PageBridge& bridge, const CdpSession& session, const Json& params) {
    Json request = Json::object();
    // A missing or unparsable payload leaves the request empty, which ends as unsupported_path.
    if (const Json* raw = json_get(params, "payload"); raw && raw->is_string()) {
        if (auto parsed = core::read_json(raw->get_ref<const std::string&>())) request = std::move(*parsed);
    }
    const Json* path_value = json_get(request, "path");
    std::string path = path_value && path_value->is_string() ? path_value->get<std::string>() : std::string();
    const Json* payload_value = json_get(request, "payload");
    Json payload = payload_value ? *payload_value : Json::object();
    const Json* id = json_get(request, "id");

    Json result = bridge_result(bridge, path, payload);

    Json eval = Json::object();
    eval["expression"] = bridge_answer_expression(id ? *id : Json(), result);
    const Json* context = json_get(params, "executionContextId");
    // The answer is evaluated in the context the request came from, or with a null context id when
    // the request has none; the call's result is discarded.
    eval["contextId"] = context ? *context : Json();
    eval["returnByValue"] = true;
    (void)cdp_call(session, "Runtime.evaluate", std::move(eval));
}

}  // namespace codex
