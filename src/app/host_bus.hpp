// Host-to-page traffic. Every host message, every script handed to a window and every reply to
// a page request goes through one FIFO that is drained on the UI thread, so the pages see them
// in exactly the order the host produced them, whichever thread produced them.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/window_host.hpp"
#include "core/result.hpp"

namespace app {

// The event a module's page listens on: "brisant:host-message" (codex), "ostrel:host-message"
// (claude), "tamblin:host-message" (anything else).
std::string host_event_name(std::string_view module);

// `text` as a JavaScript string literal (JSON; invalid UTF-8 replaced), for scripts the host
// hands to a page.
std::string js_string(std::string_view text);

// The script that delivers `message` on `event` to the listeners of every frame of a window.
std::string delivery_script(std::string_view event, const nlohmann::ordered_json& message);
// One script that delivers each message on its event, in the given order (`events` and `messages`
// pair up by position).
std::string delivery_script(const std::vector<std::string>& events, const std::vector<nlohmann::ordered_json>& messages);

class HostBus {
public:
    explicit HostBus(WindowHost& host) : host_(host) {}
    HostBus(const HostBus&) = delete;
    HostBus& operator=(const HostBus&) = delete;

    // Emits a host message (JSON object, `type` first) on the module's event to the main window.
    // Fails with "界面不可用。" when the main window does not exist.
    core::Status emit(std::string_view module, const nlohmann::ordered_json& message);
    core::Status emit_event(std::string_view event, const nlohmann::ordered_json& message);
    // Emits several host messages, each on its module's event, as one script: the pages get the
    // same messages in the same order as from one emit each, for the cost of one evaluation
    // (what a message sent every few seconds to every page should cost).
    core::Status emit_each(const std::vector<std::string>& modules, const std::vector<nlohmann::ordered_json>& messages);
    // Hands a script to a window; success means queued for it.
    core::Status eval(const std::string& label, std::string script);
    // Answers a page request.
    void reply(ReplyId id, core::Status result);

private:
    struct Item {
        enum Kind { Script, Reply } kind;
        std::string label;
        std::string script;
        ReplyId reply_id = 0;
        core::Status result;
    };
    void push(Item item);
    void drain();

    WindowHost& host_;
    std::mutex mutex_;
    std::deque<Item> queue_;
    bool drain_posted_ = false;
};

}  // namespace app
