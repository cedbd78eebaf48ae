/*
 * Reads the model list of one API route. fetch_route_models normalizes the endpoint and sends one
 * GET to "/models" with the route's key as bearer, through a fresh client with a 10-second total
 * limit and no redirects. A 2xx body then goes to parse_route_models. Failures become fixed
 * message texts: transport errors are sorted into timeout or other by searching the client's error
 * text, other statuses carry their HTTP code, and an empty list is an error. refresh_route_models
 * wraps this for an optional route.
 */
#include "codex/route_models.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>

#include "codex/api_url.hpp"
#include "codex/unicode_text.hpp"
#include "core/http.hpp"
#include "core/json.hpp"

namespace codex {

namespace {

// Fixed texts returned in place of transport and parse details.
constexpr const char* kNoModels = "当前 API 分组未返回可用模型，请确认分组已开通。";
constexpr const char* kBadBody = "当前 API 分组返回的模型列表格式有误。";
constexpr const char* kTimeout = "读取当前 API 分组的模型列表超时，请检查网络后重试。";
constexpr const char* kTransport = "无法读取当前 API 分组的模型列表，请检查网络后重试。";

// Whether valid UTF-8 text holds a code point below 32 or in 127..159.
bool has_control_char(std::string_view s) {
    // A byte scan is enough. ASCII controls are single bytes, and U+0080..U+009F is always two
    // bytes led by C2, so no full decode is needed. For example, the bytes C2 85 are caught.
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080..U+009F are encoded as C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < s.size()) {
            auto n = static_cast<unsigned char>(s[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return true;
        }
    }
    return false;
}

// The copy is lowered in ASCII, with the lambda taking unsigned char so tolower gets a valid
// value. Both spellings are then searched, so "Operation Timed Out" matches.
bool mentions_timeout(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text.find("timed out") != std::string::npos ||
           text.find("timeout") != std::string::npos;
}

}  // namespace

core::Result<std::vector<std::string>> parse_route_models(std::string_view body) {
    auto read = core::read_json(body);
    // Only text that is not JSON is an error. A body without an array `data` gives an empty list,
    // which fetch_route_models turns into kNoModels.
    if (!read) return core::fail(kBadBody);
    const core::Json& j = *read;
    std::vector<std::string> ids;
    const core::Json* data = core::json_get(j, "data");
    if (!data || !data->is_array()) return ids;
    for (const auto& item : *data) {
        const core::Json* id = core::json_get(item, "id");
        // Non-string ids, ids that are blank after a Unicode trim, and ids holding controls are
        // skipped. The id that is kept is the untrimmed text. Repeats are found by linear search,
        // so the first position wins.
        if (!id || !id->is_string()) continue;
        const auto& s = id->get_ref<const std::string&>();
        if (unicode_trim(s).empty() || has_control_char(s)) continue;
        if (std::find(ids.begin(), ids.end(), s) != ids.end()) continue;
        ids.push_back(s);
    }
    return ids;
}

core::Result<std::vector<std::string>> fetch_route_models(const Profile& route) {
    auto base = normalize_api_url(route.endpoint_url);
    if (!base) return core::fail(base.error());

    // The client is built inside try because its constructor may throw; any std::exception becomes
    // a fixed text.
    std::unique_ptr<core::HttpClient> client;
    try {
        core::HttpClientOptions opts;
        opts.total_timeout = std::chrono::seconds(10);
        // With no redirects allowed, a 3xx answer comes back as is and fails the status check
        // below with its code.
        opts.max_redirects = 0;
        client = std::make_unique<core::HttpClient>(opts);
    } catch (const std::exception&) {
        return core::fail("无法建立 API 模型查询连接。");
    }

    core::HttpRequest req;
    req.method = "GET";
    req.url = *base + "/models";
    req.headers.emplace_back("Authorization", "Bearer " + route.api_key);
    auto resp = client->send(req);
    if (!resp) return core::fail(mentions_timeout(resp.error()) ? kTimeout : kTransport);
    if (resp->status < 200 || resp->status > 299) {
        return core::fail("当前 API 分组的模型列表读取失败（HTTP " + std::to_string(resp->status) +
                          "）。");
    }
    auto ids = parse_route_models(resp->body);
    // A parse error is returned unchanged.
    if (!ids) return ids;
    if (ids->empty()) return core::fail(kNoModels);
    return ids;
}

core::Result<std::optional<RouteWithModels>> refresh_route_models(
    const std::optional<Profile>& route) {
    // A missing route is a success with an empty optional, not an error.
    if (!route) return std::optional<RouteWithModels>{};
    auto models = fetch_route_models(*route);
    if (!models) return core::fail(models.error());
    return std::optional<RouteWithModels>{RouteWithModels{*route, std::move(*models)}};
}

}  // namespace codex
