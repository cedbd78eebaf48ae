// Opening Codex with a loopback DevTools port and attaching the page session: the port choice,
// the target lists, the target scoring, the session set-up with its readiness and mount checks,
// and the whole launch with its thirty attach attempts.
//
// Everything here blocks; run it on a worker thread. What the module state provides (status and
// log lines, the published session slot, the remembered bundle, the balance push, the monitor)
// comes in through CodexAttachHost.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codex/cdp_session.hpp"
#include "core/json_fwd.hpp"
#include "core/result.hpp"

namespace codex {

class AppPathSlot;

inline constexpr const char* kCdpReadinessExpression =
    "Boolean(document && document.documentElement && (document.body || document.readyState !== 'loading'))";
inline constexpr const char* kCdpMountCheckExpression =
    "(function(){return {bridge:typeof window.__codexLauncherRequest==='function',balance:!!window."
    "__codexLauncherComposerBalance,threadDelete:!!window.__codexLauncherThreadDeleteInstalled};})()";

// Texts of the launch.
inline constexpr const char* kNoCodexPage = "未找到 Codex 页面";
inline constexpr const char* kCdpSocketNotLocal = "页面连接地址不是本机的调试端口，已拒绝连接。";
inline constexpr const char* kPageNotReady = "Codex 页面尚未就绪。";
inline constexpr const char* kMountIncomplete = "页面增强挂载不完整：";
inline constexpr const char* kCodexNotFound = "未找到 Codex，请先点击“安装 Codex”。";
inline constexpr const char* kCodexPathInvalid = "Codex 安装路径无效。";
inline constexpr const char* kStatusStarting = "正在启动 Codex…";
inline constexpr const char* kStatusConnected = "Codex 已连接";
inline constexpr const char* kStatusOpenNotAttached = "Codex 已打开（增强功能未连接）";
inline constexpr const char* kAttachFailedPrefix = "Codex 已打开，但页面增强功能连接失败：";
inline constexpr const char* kLogLaunched = "已启动 macOS Codex，正在连接页面增强功能。";
inline constexpr const char* kLogMounted = "已验证输入框余额与对话工具均已挂载。";
inline constexpr const char* kLogPortChanged = "默认连接通道不可用，已自动选择可用通道。";
inline constexpr const char* kStatusStarted = "Codex 已启动";
inline constexpr std::uint16_t kDefaultDebugPort = 9230;

// One scored DevTools target.
struct CdpTarget {
    std::int32_t score = 0;
    std::string web_socket_url;
};

// Scores one element of a target list; nothing for targets that can never be Codex's page
// (no WebSocket address, a worker, DevTools itself, an inline data page, an unmarked "other").
std::optional<CdpTarget> choose_cdp_target(const Json& target);
// The target of a list to attach to: the highest score of at least 50, the last of equals.
std::optional<CdpTarget> pick_cdp_target(const Json& list);

// The page's WebSocket address must be a loopback address (127.0.0.0/8 or ::1, written as an
// address) on the port that answered the target list; anything else is kCdpSocketNotLocal, as
// whatever answers on the debug port could otherwise send the session, the injected scripts and
// the bridge's answers to another host. The result is the address as checked (normalised), which
// is the one to connect to.
core::Result<std::string> local_cdp_socket_url(const std::string& url, std::uint16_t port);

// The three injected scripts joined the way they are installed: "\n;\n" between them.
std::string join_page_scripts(const std::string& bridge, const std::string& composer_balance,
                              const std::string& thread_delete);

// The port to open Codex with: the requested one when it can be bound on 127.0.0.1, else one
// the system assigns. The error is the system's text.
core::Result<std::uint16_t> choose_debug_port(std::uint16_t requested);

// The port a start asks for: the payload's `debugPort` when it is an integer (any sign), else
// the saved one; values outside 1024..65535 become 9230.
std::uint16_t requested_debug_port(const Json& payload, std::int64_t saved_port);

// Evaluates the scripts in the current document; the evaluated value (ignored by callers) or
// the error text.
core::Result<Json> inject_page_script(const CdpSession& session, const std::string& script);
// Success when all three scripts report being mounted, else "页面增强挂载不完整：<result JSON>".
core::Status verify_page_mount(const CdpSession& session);

// Waits and attempt counts of the attach; the defaults are the product's.
struct AttachTiming {
    int attempts = 30;
    std::chrono::milliseconds attempt_pause{300};
    std::chrono::milliseconds list_timeout{1000};
    int readiness_checks = 20;
    std::chrono::milliseconds readiness_pause{150};
    std::chrono::milliseconds reinject_pause{150};
    std::chrono::milliseconds call_timeout = kCdpCallTimeout;
};

// What the Codex module lends the launch.
struct CodexAttachHost {
    CdpSessionSlot* cdp_session = nullptr;  // the published session (required)
    AppPathSlot* codex_app_path = nullptr;  // the bundle last found or launched (required)
    std::function<void(const std::string&)> send_status;
    std::function<void(const std::string& text, const std::string& level)> write_log;
    // Pushes the current balance into the page (push_balance_to_page).
    std::function<core::Status(const CdpSession&)> push_balance;
    // Starts the page monitor of a published session as a task of its own.
    std::function<void(const CdpSession&)> start_monitor;
    // Page binding calls of the session (see CdpSessionHooks::on_bridge_call).
    std::function<void(const CdpSession&, Json)> on_bridge_call;
    // The joined page scripts (join_page_scripts).
    std::string page_script;
    AttachTiming timing;
};

// The set-up of a fresh session: the five commands, the readiness wait, inject + balance +
// verify, once more after a short pause when the first verification failed.
core::Status setup_cdp_session(const CodexAttachHost& host, const CdpSession& session);

// One attach attempt on `port`: target lists, WebSocket, session, set-up. On success the session
// is not yet published. The error is the attempt's reason.
core::Result<CdpSession> attach_cdp_once(const CodexAttachHost& host, std::uint16_t port);

// Opens the bundle with the `open` tool and the three DevTools options.
core::Status open_codex_bundle(const std::filesystem::path& bundle, std::uint16_t port);

// Steps after the launch: closes the earlier session, then up to `timing.attempts` attaches on
// `port`; the first that succeeds is published, its monitor started and "Codex 已连接" sent.
// After the last failure: the status "Codex 已打开（增强功能未连接）" and the error
// "Codex 已打开，但页面增强功能连接失败：<last reason>".
core::Result<std::uint16_t> attach_with_retries(const CodexAttachHost& host, std::uint16_t port);

// The whole launch: bundle, port, open, attach with retries, publish, monitor. Returns the port
// actually used, or the user's error text (Codex stays open after a failed attach).
core::Result<std::uint16_t> launch_and_attach(const CodexAttachHost& host, std::uint16_t requested_port);

// The launch step of a start: launch_and_attach, the log line when another port had to be used,
// `save_port` with the port used (its error fails the start), then the status "Codex 已启动".
core::Status launch_and_save_port(const CodexAttachHost& host, std::uint16_t requested_port,
                                  const std::function<core::Status(std::uint16_t)>& save_port);

}  // namespace codex
