#include "codex/cdp_attach.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <thread>

#include "codex/process_control.hpp"
#include "codex/unicode_text.hpp"
#include "core/curl_url.hpp"
#include "core/json.hpp"
#include "core/unique_fd.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "platform/tools.hpp"

namespace codex {

namespace fs = std::filesystem;

namespace {

// Returns an empty string when `target` is not an object or the key is missing or not a string, so
// callers treat absent and mistyped fields alike.
std::string member_text(const Json& target, const char* key) {
    if (!target.is_object()) return {};
    auto it = target.find(key);
    return it != target.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Folds only the ASCII letters A–Z; every other byte, including UTF-8 sequences, must match
// exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto la = (a[i] >= 'A' && a[i] <= 'Z') ? a[i] - 'A' + 'a' : a[i];
        auto lb = (b[i] >= 'A' && b[i] <= 'Z') ? b[i] - 'A' + 'a' : b[i];
        if (la != lb) return false;
    }
    return true;
}

// Zero or negative pauses skip the call, so an AttachTiming with zero waits retries without
// sleeping.
void sleep_for(std::chrono::milliseconds d) {
    if (d.count() > 0) std::this_thread::sleep_for(d);
}

// Binds a listener on 127.0.0.1:port, reads the port it got and closes it again.
core::Result<std::uint16_t> probe_listener(std::uint16_t port) {
    // UniqueFd closes the socket on every return path, so the port is only probed and is free
    // again once this returns.
    const core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return core::fail(core::os_error_text(errno));
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With `port` 0 the kernel picks a free port at bind time, and getsockname below reports which
    // one.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 1) != 0)
        return core::fail(core::os_error_text(errno));
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0)
        return core::fail(core::os_error_text(errno));
    // The port comes from getsockname rather than from `port`; the two differ only when `port` was
    // 0.
    if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

}  // namespace

std::optional<CdpTarget> choose_cdp_target(const Json& target) {
    if (!target.is_object()) return std::nullopt;
    const std::string ws = member_text(target, "webSocketDebuggerUrl");
    if (!ws.starts_with("ws://") && !ws.starts_with("wss://")) return std::nullopt;
    const std::string type = unicode_lower(member_text(target, "type"));
    // An empty type is accepted, so lists that omit the field still yield candidates.
    if (!type.empty() && type != "page" && type != "webview" && type != "other") return std::nullopt;
    const std::string url = member_text(target, "url");
    const std::string lower_url = unicode_lower(url);
    if (url.starts_with("devtools://") || lower_url.starts_with("data:text/html")) return std::nullopt;

    const std::string lower_title = unicode_lower(member_text(target, "title"));
    // The title is lowercased but the URL is not, so the "codex" and "chatgpt" tests on `combined`
    // match the URL part only in lower case.
    const std::string combined = lower_title + " " + url;
    const bool app_url = url.starts_with("app:") || url.starts_with("file:");
    // Only targets typed "other" are subject to this filter. They must name codex, chatgpt or
    // index.html, or use an app: or file: URL; pages and webviews always get a score.
    if (!contains(combined, "codex") && !contains(combined, "chatgpt") && !contains(combined, "index.html") &&
        !app_url && type == "other") {
        return std::nullopt;
    }

    const bool overlay = contains(combined, "avatar-overlay");
    // An overlay starts 500 below a normal page and is also denied the index.html bonus. Its best
    // result, 50 − 500 + 120 + 80 + 40 + 60 = −150, therefore stays below the threshold of 50 used
    // by pick_cdp_target.
    std::int32_t score = overlay ? -450 : 50;
    if (contains(combined, "failed to start") || contains(combined, "something went wrong") ||
        contains(combined, "err_failed")) {
        score -= 500;
    }
    // Blank pages lose 200: an empty url scores at most 50 − 200 + 120 + 40 = 10, which is below
    // the threshold.
    if (url.empty() || iequals_ascii(url, "about:blank") || url.ends_with("://")) score -= 200;
    if (contains(lower_title, "codex")) score += 120;
    if (contains(lower_url, "codex")) score += 80;
    if (contains(combined, "chatgpt")) score += 40;
    if (contains(lower_url, "index.html") && !overlay) score += 180;
    if (app_url) score += 60;
    else if (url.starts_with("http:") || url.starts_with("https:")) score += 10;
    return CdpTarget{score, ws};
}

std::optional<CdpTarget> pick_cdp_target(const Json& list) {
    std::optional<CdpTarget> best;
    if (!list.is_array()) return best;
    for (const auto& element : list) {
        auto t = choose_cdp_target(element);
        // The `>=` lets a later target replace an earlier one with the same score. A target below
        // 50 is never chosen, even when it is the only candidate.
        if (t && t->score >= 50 && (!best || t->score >= best->score)) best = std::move(t);
    }
    return best;
}

core::Result<std::string> local_cdp_socket_url(const std::string& url, std::uint16_t port) {
    core::CurlUrl h = core::make_curl_url();
    // CURLU_NON_SUPPORT_SCHEME lets curl parse ws and wss addresses, which it would otherwise
    // refuse as unknown schemes.
    if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return core::fail(kCdpSocketNotLocal);
    auto part = [&](CURLUPart which) -> std::string {
        char* v = nullptr;
        if (curl_url_get(h.get(), which, &v, 0) != CURLUE_OK || !v) return {};
        std::string out(v);
        curl_free(v);
        return out;
    };
    const std::string scheme = part(CURLUPART_SCHEME);
    if (scheme != "ws" && scheme != "wss") return core::fail(kCdpSocketNotLocal);
    // Any user name or password in the address is rejected outright.
    if (!part(CURLUPART_USER).empty() || !part(CURLUPART_PASSWORD).empty()) return core::fail(kCdpSocketNotLocal);
    std::string host = part(CURLUPART_HOST);
    bool loopback = false;
    // Only literal addresses pass: a bracketed host must parse as IPv6 loopback, and anything else
    // must be dotted IPv4 with 127 as its first octet. A name such as "localhost" fails inet_pton
    // and is rejected.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr a6{};
        loopback = inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
    } else {
        in_addr a4{};
        loopback = inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
    }
    if (!loopback) return core::fail(kCdpSocketNotLocal);
    std::string given = part(CURLUPART_PORT);
    if (given.empty()) given = scheme == "wss" ? "443" : "80";
    if (given != std::to_string(port)) return core::fail(kCdpSocketNotLocal);
    // curl's re-serialised URL is returned instead of the input, so the connection uses exactly
    // the form that passed these checks.
    std::string checked = part(CURLUPART_URL);
    if (checked.empty()) return core::fail(kCdpSocketNotLocal);
    return checked;
}

std::string join_page_scripts(const std::string& bridge, const std::string& composer_balance,
                              const std::string& thread_delete) {
    // The semicolon on its own line ends any last statement a script leaves open, so the next
    // script cannot continue it.
    return bridge + "\n;\n" + composer_balance + "\n;\n" + thread_delete;
}

core::Result<std::uint16_t> choose_debug_port(std::uint16_t requested) {
    // A request of 0 skips the probe. When the requested port cannot be bound, the system picks
    // one, and only that second probe's error reaches the caller.
    if (requested != 0 && probe_listener(requested)) return requested;
    return probe_listener(0);
}

std::uint16_t requested_debug_port(const Json& payload, std::int64_t saved_port) {
    std::int64_t port = saved_port;
    if (payload.is_object()) {
        auto it = payload.find("debugPort");
        if (it != payload.end()) {
            // is_number_integer is true for both signed and unsigned JSON numbers, so unsigned
            // values take the branch below. There, values above INT64_MAX are ignored rather than
            // wrapped. Floats, strings and out-of-range values leave `saved_port` in place.
            if (it->is_number_integer() && !it->is_number_unsigned()) {
                port = it->get<std::int64_t>();
            } else if (it->is_number_unsigned() &&
                       it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                port = static_cast<std::int64_t>(it->get<std::uint64_t>());
            }
        }
    }
    // A payload value out of range falls to the default, not back to `saved_port`. A `debugPort`
    // of 80 or 70000 gives 9230 even when a valid port was saved.
    if (port < 1024 || port > 65535) return kDefaultDebugPort;
    return static_cast<std::uint16_t>(port);
}

core::Result<Json> inject_page_script(const CdpSession& session, const std::string& script) {
    return cdp_evaluate(session, script);
}

core::Status verify_page_mount(const CdpSession& session) {
    auto r = cdp_evaluate(session, kCdpMountCheckExpression);
    if (!r) return core::fail(r.error());
    // Each key must be a boolean true. The first that is not fails the check with the whole result
    // dumped; the replace handler keeps invalid UTF-8 in that result from throwing.
    for (const char* key : {"bridge", "balance", "threadDelete"}) {
        const Json& v = *r;
        auto it = v.is_object() ? v.find(key) : v.end();
        if (!v.is_object() || it == v.end() || !it->is_boolean() || !it->get<bool>()) {
            return core::fail(kMountIncomplete + v.dump(-1, ' ', false, Json::error_handler_t::replace));
        }
    }
    return {};
}

core::Status setup_cdp_session(const CodexAttachHost& host, const CdpSession& session) {
    const auto limit = host.timing.call_timeout;
    // Each command here fails the whole set-up on error, except Network.enable, whose result is
    // discarded.
    if (auto r = cdp_call(session, "Runtime.enable", Json::object(), limit); !r) return core::fail(r.error());
    if (auto r = cdp_call(session, "Page.enable", Json::object(), limit); !r) return core::fail(r.error());
    (void)cdp_call(session, "Network.enable", Json::object(), limit);  // Codex works without it
    Json binding = Json::object();
    binding["name"] = kCodexBridgeBinding;
    if (auto r = cdp_call(session, "Runtime.addBinding", std::move(binding), limit); !r) return core::fail(r.error());
    Json source = Json::object();
    source["source"] = host.page_script;
    // This registers the scripts for documents loaded later. The document already open gets them
    // through inject_and_push below, once it is ready.
    if (auto r = cdp_call(session, "Page.addScriptToEvaluateOnNewDocument", std::move(source), limit); !r) {
        return core::fail(r.error());
    }

    std::string not_ready = kPageNotReady;
    bool ready = false;
    // Up to `readiness_checks` evaluations run, with a pause after each that is not ready,
    // including the last. With the defaults that is 20 × 150 ms plus call time. The failure
    // reported is the last evaluation error seen, or kPageNotReady when every check merely
    // returned false.
    for (int i = 0; i < host.timing.readiness_checks && !ready; ++i) {
        auto r = cdp_evaluate(session, kCdpReadinessExpression, limit);
        if (!r) not_ready = r.error();
        else if (r->is_boolean() && r->get<bool>()) ready = true;
        if (!ready) sleep_for(host.timing.readiness_pause);
    }
    if (!ready) return core::fail(not_ready);

    // Inject and push: their failure fails the set-up at once. Only a verification that finds
    // the scripts incomplete earns one more pass.
    auto inject_and_push = [&]() -> core::Status {
        if (auto r = inject_page_script(session, host.page_script); !r) return core::fail(r.error());
        if (host.push_balance) return host.push_balance(session);
        return {};
    };
    if (auto s = inject_and_push(); !s) return s;
    // A failed first verification is not returned; only the second pass's result, after
    // `reinject_pause`, decides.
    if (verify_page_mount(session)) return {};
    sleep_for(host.timing.reinject_pause);
    if (auto s = inject_and_push(); !s) return s;
    return verify_page_mount(session);
}

core::Result<CdpSession> attach_cdp_once(const CodexAttachHost& host, std::uint16_t port) {
    std::string reason = kNoCodexPage;
    core::HttpClientOptions options;
    options.total_timeout = host.timing.list_timeout;
    options.connect_timeout = host.timing.list_timeout;
    // Without redirects, a debug port that answers with a redirect counts as a failed list for
    // this path.
    options.max_redirects = 0;  // the list comes from the debug port itself or not at all
    const core::HttpClient client(options);

    std::optional<CdpTarget> target;
    // "/json/list" is tried first and "/json" second. `reason` keeps the last failure; a valid
    // list with no eligible target leaves it unchanged, which is kNoCodexPage when nothing failed
    // earlier.
    for (const char* path : {"/json/list", "/json"}) {
        core::HttpRequest request;
        request.url = "http://127.0.0.1:" + std::to_string(port) + path;
        auto response = client.send(request);
        if (!response) {
            reason = response.error();
            continue;
        }
        if (response->status < 200 || response->status > 299) {
            reason = "调试端口 HTTP " + std::to_string(response->status);
            continue;
        }
        auto list = core::read_json(response->body);
        if (!list || !list->is_array()) {
            reason = "调试端口返回的目标列表不是 JSON 数组。";
            continue;
        }
        target = pick_cdp_target(*list);
        if (target) break;
    }
    if (!target) return core::fail(reason);
    // The address in the list comes from whatever answers on the port, so it must pass the
    // loopback-and-same-port check before any connection is made.
    auto local = local_cdp_socket_url(target->web_socket_url, port);
    if (!local) return core::fail(local.error());

    auto socket = connect_cdp_socket(*local);
    if (!socket) return core::fail(socket.error());
    CdpSessionHooks hooks;
    // The slot in the hooks lets the session thread remove itself from the published slot when it
    // ends, provided it is still the current one.
    hooks.slot = host.cdp_session;
    hooks.send_status = host.send_status;
    hooks.on_bridge_call = host.on_bridge_call;
    CdpSession session = spawn_cdp_session(std::move(*socket), std::move(hooks));

    if (auto s = setup_cdp_session(host, session); !s) {
        // The session was never published, so it is shut down here to end its thread before the
        // error is returned.
        shutdown_cdp_session(session);
        return core::fail(s.error());
    }
    return session;
}

core::Status open_codex_bundle(const fs::path& bundle, std::uint16_t port) {
    const std::string& path = bundle.native();
    // A path that utf8_valid would change is refused rather than passed on in altered form.
    if (core::utf8_valid(path) != path) return core::fail(kCodexPathInvalid);
    auto r = platform::run_tool("open", {"-a", path, "--args", "--remote-debugging-port=" + std::to_string(port),
                                         "--remote-debugging-address=127.0.0.1", "--remote-allow-origins=*"});
    if (!r) return core::fail(r.error());
    if (r->success()) return {};
    // The tool's trimmed stderr is preferred. Only when it is empty do the timeout, signal and
    // exit-status texts below apply, in that order.
    std::string err(unicode_trim(core::utf8_valid(r->err)));
    if (!err.empty()) return core::fail(err);
    // Without any message from the tool the user still needs to know what happened.
    if (r->timed_out) return core::fail("打开 Codex 超时，请稍后重试。");
    if (r->signal != 0) return core::fail("打开 Codex 失败（进程被信号 " + std::to_string(r->signal) + " 结束）。");
    return core::fail("打开 Codex 失败（退出状态 " + std::to_string(r->exit_status) + "）。");
}

core::Result<std::uint16_t> launch_and_attach(const CodexAttachHost& host, std::uint16_t requested_port) {
    auto say = [&](const char* text) {
        if (host.send_status) host.send_status(text);
    };
    auto log = [&](const char* text, const char* level) {
        if (host.write_log) host.write_log(text, level);
    };

    std::optional<fs::path> bundle = host.codex_app_path->get();
    std::error_code ec;
    // The remembered bundle is used only when it is set, non-empty and exists. Passing an
    // error_code makes a failed existence check count as missing instead of throwing. Otherwise
    // the first candidate found is taken.
    if (!bundle || bundle->empty() || !fs::exists(*bundle, ec)) {
        auto found = codex_app_candidates();
        if (found.empty()) return core::fail(kCodexNotFound);
        bundle = found.front();
    }

    // The port returned may differ from `requested_port`; launch_and_save_port compares the two.
    auto port = choose_debug_port(requested_port);
    if (!port) return core::fail(port.error());

    say(kStatusStarting);
    if (auto s = open_codex_bundle(*bundle, *port); !s) return core::fail(s.error());
    log(kLogLaunched, "info");

    return attach_with_retries(host, *port);
}

core::Result<std::uint16_t> attach_with_retries(const CodexAttachHost& host, std::uint16_t port) {
    // Taking the old session out of the slot before closing it means its end finds the slot no
    // longer holds it, so no disconnect status is sent for this deliberate close.
    close_cdp_session(*host.cdp_session);

    std::string last_reason = kNoCodexPage;
    // Every failed attempt is followed by `attempt_pause`, including the last. With the defaults
    // that is 30 attempts with 300 ms between them, plus each attempt's own time.
    for (int attempt = 0; attempt < host.timing.attempts; ++attempt) {
        auto session = attach_cdp_once(host, port);
        if (session) {
            // The session is published before the monitor starts and before the connected status
            // goes out.
            host.cdp_session->publish(*session);
            if (host.start_monitor) host.start_monitor(*session);
            if (host.send_status) host.send_status(kStatusConnected);
            if (host.write_log) host.write_log(kLogMounted, "ok");
            return port;
        }
        last_reason = session.error();
        sleep_for(host.timing.attempt_pause);
    }
    if (host.send_status) host.send_status(kStatusOpenNotAttached);
    return core::fail(kAttachFailedPrefix + last_reason);
}

core::Status launch_and_save_port(const CodexAttachHost& host, std::uint16_t requested_port,
                                  const std::function<core::Status(std::uint16_t)>& save_port) {
    auto used = launch_and_attach(host, requested_port);
    if (!used) return core::fail(used.error());
    // For example, a request for 9230 that could not be bound, where the system assigned another
    // port, logs kLogPortChanged once the attach has succeeded.
    if (*used != requested_port && host.write_log) host.write_log(kLogPortChanged, "info");
    if (save_port) {
        // A save failure fails the start even though Codex is already open and the session
        // published.
        if (auto s = save_port(*used); !s) return s;
    }
    if (host.send_status) host.send_status(kStatusStarted);
    return {};
}

}  // namespace codex
