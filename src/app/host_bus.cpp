/*
 * Turns host messages into scripts that call the page's __deliver hook, and queues those scripts
 * together with page replies in one mutex-guarded deque that is drained on the main thread. emit
 * and emit_each map module names to event names, build the script and hand it to eval, which
 * queues it only when the window exists. push posts a drain only when none is pending, tracked by
 * drain_posted_. drain pops one item at a time and releases the lock while it calls the window
 * host, so items pushed during a drain are handled by that same drain.
 */
#include "app/host_bus.hpp"

#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "core/runtime.hpp"

namespace app {

std::string host_event_name(std::string_view module) {
    if (module == "codex") return "brisant:host-message";
    if (module == "claude") return "ostrel:host-message";
    return "tamblin:host-message";
}

std::string js_string(std::string_view text) {
    // Passing false for ensure_ascii keeps non-ASCII text as UTF-8, and the replace handler turns
    // invalid UTF-8 into the replacement character instead of throwing.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string delivery_script(std::string_view event, const nlohmann::ordered_json& message) {
    // The leading && guard makes the script do nothing on a page where the host object is not
    // defined.
    return "window.__MORVEL_HOST__&&window.__MORVEL_HOST__.__deliver(" + js_string(event) + "," +
           message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
}

std::string delivery_script(const std::vector<std::string>& events, const std::vector<nlohmann::ordered_json>& messages) {
    std::string list;
    // Pairs stop at the shorter vector, so 3 events with 2 messages give two deliveries and the
    // third event is dropped.
    for (std::size_t i = 0; i < events.size() && i < messages.size(); ++i) {
        list += list.empty() ? "[" : ",";
        list += "[" + js_string(events[i]) + "," +
                messages[i].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "]";
    }
    // With no pairs there is no script, and emit_each then returns success without queuing
    // anything.
    if (list.empty()) return {};
    return "window.__MORVEL_HOST__&&" + list +
           "].forEach(function(m){window.__MORVEL_HOST__.__deliver(m[0],m[1])})";
}

core::Status HostBus::emit(std::string_view module, const nlohmann::ordered_json& message) {
    return emit_event(host_event_name(module), message);
}

core::Status HostBus::emit_event(std::string_view event, const nlohmann::ordered_json& message) {
    return eval(std::string(kMainWindow), delivery_script(event, message));
}

core::Status HostBus::emit_each(const std::vector<std::string>& modules,
                               const std::vector<nlohmann::ordered_json>& messages) {
    std::vector<std::string> events;
    for (const auto& module : modules) events.push_back(host_event_name(module));
    std::string script = delivery_script(events, messages);
    if (script.empty()) return {};
    return eval(std::string(kMainWindow), std::move(script));
}

core::Status HostBus::eval(const std::string& label, std::string script) {
    if (!host_.window_exists(label)) return core::fail("界面不可用。");
    push(Item{Item::Script, label, std::move(script), 0, {}});
    return {};
}

void HostBus::reply(ReplyId id, core::Status result) { push(Item{Item::Reply, {}, {}, id, std::move(result)}); }

void HostBus::push(Item item) {
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(item));
        if (!drain_posted_) drain_posted_ = post = true;
    }
    if (post) core::post_to_main([this] { drain(); });
}

void HostBus::drain() {
    for (;;) {
        Item item;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                // The flag is cleared under the same lock as the empty check, so a concurrent push
                // either lands before this point and is drained, or sees the flag false and posts
                // a new drain.
                drain_posted_ = false;
                return;
            }
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        // The evaluation's status is dropped, because eval has already reported success as soon as
        // the script was queued.
        if (item.kind == Item::Script)
            (void)host_.evaluate(item.label, item.script);
        else
            host_.reply(item.reply_id, item.result);
    }
}

}  // namespace app
