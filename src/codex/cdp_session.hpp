// The DevTools session with Codex's page: one task owns the WebSocket, other code queues
// commands on its channel and waits for the replies (cdp_call / cdp_evaluate). The published
// session lives in a slot of the module state together with a generation number, so late
// callers, monitors and the session itself can tell whether they still belong to the current
// attach.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json_fwd.hpp"
#include "core/result.hpp"

namespace codex {

using core::Json;

// Error texts of the command channel.
inline constexpr const char* kCdpClosed = "CDP 连接已关闭。";
inline constexpr const char* kCdpWriteFailed = "CDP 写入失败。";
inline constexpr const char* kCdpConnectionClosed = "连接已关闭";
inline constexpr const char* kCdpRequestFailed = "CDP 请求失败";
inline constexpr const char* kCdpScriptFailed = "页面脚本执行失败";
inline constexpr const char* kCdpDisconnectedStatus = "Codex 页面增强连接已断开";
inline constexpr const char* kCodexBridgeBinding = "__codexLauncherBridge";

// Largest message the session reads from the page: far above anything the page sends (script
// results, bridge calls); a larger one ends the session with kCdpMessageTooLarge.
inline constexpr std::size_t kCdpMaxMessageBytes = 64u * 1024u * 1024u;
inline constexpr const char* kCdpMessageTooLarge = "Codex 页面发来的数据超过 64 MiB，已断开页面增强连接。";

inline constexpr std::chrono::milliseconds kCdpCallTimeout{10000};
inline constexpr std::chrono::milliseconds kCdpShutdownWait{500};

// The command channel the session task reads (codex/cdp_channel.hpp): held here by handle only.
class CdpChannel;

// The session handle: a sender of the session's channel and the session's generation.
struct CdpSession {
    std::shared_ptr<CdpChannel> commands;
    std::uint64_t generation = 0;
};

// Process-wide generation source; the first session gets 1.
extern std::atomic<std::uint64_t> cdp_generation_counter;
// Takes the counter's value and advances it in one atomic step.
std::uint64_t next_cdp_generation();

// The published session of the module state (`cdp_session`): an optional sender plus the
// generation number of the last session stored. The lock is only held to take, compare or store.
class CdpSessionSlot {
public:
    // Stores the session, releasing the sender held before.
    void publish(const CdpSession& session);
    // Takes the sender out; the generation number stays.
    std::optional<CdpSession> take();
    // A copy of the published session, when there is one.
    std::optional<CdpSession> current() const;
    std::uint64_t generation() const;
    // Takes the sender out when it belongs to `generation`; whether it did.
    bool take_if_current(std::uint64_t generation);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<CdpChannel> commands_;
    std::uint64_t generation_ = 0;
};

// What the session task needs of the module around it.
struct CdpSessionHooks {
    // The published slot; when the WebSocket ends while this session is the published one, the
    // session empties it and reports kCdpDisconnectedStatus. May be null.
    CdpSessionSlot* slot = nullptr;
    std::function<void(const std::string&)> send_status;
    // A call of the page binding "__codexLauncherBridge": the event's params and this session's
    // own handle. Runs on the session's thread, so it must hand the request to a task of its own
    // and return at once (the session does not wait for requests to finish).
    std::function<void(const CdpSession& self, Json params)> on_bridge_call;
};

// An open WebSocket to a DevTools target (opaque; the networking stays in the .cpp).
class CdpSocket;
struct CdpSocketDeleter {
    void operator()(CdpSocket* s) const;
};
using CdpSocketPtr = std::unique_ptr<CdpSocket, CdpSocketDeleter>;

// Connects to "ws://host:port/path" or, with TLS, "wss://...". The error is the connection's
// failure in words.
core::Result<CdpSocketPtr> connect_cdp_socket(const std::string& url,
                                              std::chrono::milliseconds limit = std::chrono::seconds(5));

// The session task: runs until Close, the end of the WebSocket, a read error or a write error.
// Blocks the calling thread for the whole session. `self` is a sender of the same channel with
// the session's generation; it is handed to bridge calls and keeps the channel open.
void run_cdp_session(CdpSocketPtr socket, std::shared_ptr<CdpChannel> receiver, CdpSession self,
                     CdpSessionHooks hooks);
// Makes a channel, takes the next generation and runs the session task on a thread of its own.
CdpSession spawn_cdp_session(CdpSocketPtr socket, CdpSessionHooks hooks);

// Queues a command and waits for its `result` (or error text) at most `limit`; a reply that
// arrives later goes nowhere.
core::Result<Json> cdp_call(const CdpSession& session, const std::string& method, Json params,
                            std::chrono::milliseconds limit = kCdpCallTimeout);
// Runtime.evaluate by value; the page's exception becomes the error.
core::Result<Json> cdp_evaluate(const CdpSession& session, const std::string& expression,
                                std::chrono::milliseconds limit = kCdpCallTimeout);

// Asks the session to close and waits for it at most `limit`.
void shutdown_cdp_session(const CdpSession& session, std::chrono::milliseconds limit = kCdpShutdownWait);
// Takes the published session out of the slot (its generation stays) and shuts it down.
void close_cdp_session(CdpSessionSlot& slot);

// Test mode only: a stand-in for Codex's page behind a session channel, for the self-test. It
// answers every call with {"result":{"value":true}} and hands the JSON argument of each
// "...)(<json>)" expression (how a balance push reaches the page) to `forward`, until the channel
// is closed or its senders are gone; `on_end` then runs once.
void test_page_session(std::shared_ptr<CdpChannel> receiver, std::function<void(Json)> forward,
                       std::function<void()> on_end = {});
// Makes a channel, takes the next generation and runs test_page_session on a thread of its own
// (joined by stop_cdp_sessions). Refused outside test mode.
core::Result<CdpSession> spawn_test_page_session(std::function<void(Json)> forward,
                                                 std::function<void()> on_end = {});

// Closes every session still running (the quit path) and joins their threads within `bound`;
// whether all ended in time.
bool stop_cdp_sessions(std::chrono::milliseconds bound);

}  // namespace codex
