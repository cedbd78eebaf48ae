// A window host that records what the shell hands to its windows, in order.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/window_host.hpp"

namespace apptest {

// One record for each call the shell makes on the host. Fields a kind does not use keep their
// defaults, so quit carries its status in text and reply carries its id in reply.
struct HostEvent {
    std::string kind;   // "eval", "reply", "present", "command", "quit"
    std::string label;  // window of an eval/present
    std::string text;   // script, or reply error text ("" for success)
    bool ok = true;     // reply result
    app::ReplyId reply = 0;
};

// Every override records under one mutex, so the shell may call it from worker threads while the
// test reads events() on its own thread. evaluate and command always succeed, and on_ui_thread
// always reports false.
class FakeHost final : public app::WindowHost {
public:
    bool window_exists(const std::string& label) override {
        std::lock_guard lock(mutex_);
        return windows_.count(label) > 0;
    }
    // The exit status is recorded as decimal text.
    void quit(int status) override { record({"quit", "", std::to_string(status)}); }
    core::Status evaluate(const std::string& label, const std::string& script) override {
        record({"eval", label, script});
        return {};
    }
    // On success text is empty and ok is true; on failure text holds the status's error.
    void reply(app::ReplyId id, const core::Status& result) override {
        record({"reply", "", result.ok() ? "" : result.error(), result.ok(), id});
    }
    void present(const std::string& label) override { record({"present", label, ""}); }
    // Returns a copy of the configured state_ with exists taken from windows_ for this label, so
    // tests set the flags and the window set independently.
    app::WindowState state(const std::string& label) override {
        std::lock_guard lock(mutex_);
        app::WindowState s = state_;
        s.exists = windows_.count(label) > 0;
        return s;
    }

    // The command is recorded as its integer enum value, which tests compare as "command:<n>".
    core::Status command(const std::string& label, app::WindowCommand c) override {
        record({"command", label, std::to_string(static_cast<int>(c))});
        return {};
    }
    bool on_ui_thread() override { return false; }

    void set_windows(std::set<std::string> labels) {
        std::lock_guard lock(mutex_);
        windows_ = std::move(labels);
    }
    void set_state(app::WindowState s) {
        std::lock_guard lock(mutex_);
        state_ = s;
    }
    // Returns a copy, so callers iterate without holding the lock while the shell keeps recording.
    std::vector<HostEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    // Counts over a snapshot from events(), so the lock is not held during the loop.
    std::size_t count(const std::string& kind) {
        std::size_t n = 0;
        for (auto& e : events())
            if (e.kind == kind) ++n;
        return n;
    }

private:
    void record(HostEvent e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
    }
    std::mutex mutex_;
    // Only the main window exists until a test calls set_windows.
    std::set<std::string> windows_{"main"};
    app::WindowState state_{true, false, true};
    std::vector<HostEvent> events_;
};

// A delivered host message, decoded from the script that carries it.
struct Delivered {
    std::string event;
    nlohmann::ordered_json message;
};

// Decodes "window.__MORVEL_HOST__&&window.__MORVEL_HOST__.__deliver(<event>,<message>)".
inline std::optional<Delivered> decode_delivery(const std::string& script) {
    const std::string prefix = "window.__MORVEL_HOST__&&window.__MORVEL_HOST__.__deliver(";
    // An empty script fails the prefix test first, so back() is never called on an empty string.
    if (script.rfind(prefix, 0) != 0 || script.back() != ')') return std::nullopt;
    // The argument text is wrapped in brackets so that the two call arguments parse as one JSON
    // array, e.g. __deliver("e",{"type":"log"}) gives ["e",{"type":"log"}]. parse with exceptions
    // off returns a discarded value instead of throwing.
    auto args = nlohmann::ordered_json::parse("[" + script.substr(prefix.size(), script.size() - prefix.size() - 1) + "]",
                                              nullptr, false);
    if (args.is_discarded() || args.size() != 2) return std::nullopt;
    return Delivered{args[0].get<std::string>(), args[1]};
}

// The messages of a delivery script, one or several (the form that delivers a list of
// [event, message] pairs in order); empty for any other script.
inline std::vector<Delivered> decode_deliveries(const std::string& script) {
    // The single-delivery form is tried first; only then the batch form.
    if (auto one = decode_delivery(script)) return {*one};
    const std::string prefix = "window.__MORVEL_HOST__&&";
    const std::string suffix = ".forEach(function(m){window.__MORVEL_HOST__.__deliver(m[0],m[1])})";
    // The length check comes before compare, so the suffix comparison never starts before the
    // beginning of the string.
    if (script.rfind(prefix, 0) != 0 || script.size() < prefix.size() + suffix.size() ||
        script.compare(script.size() - suffix.size(), suffix.size(), suffix) != 0)
        return {};
    auto list = nlohmann::ordered_json::parse(script.substr(prefix.size(), script.size() - prefix.size() - suffix.size()),
                                              nullptr, false);
    std::vector<Delivered> out;
    // Text between prefix and suffix that is not a JSON array yields no messages.
    if (!list.is_array()) return out;
    // Entries that are not two-element arrays with a string event are skipped; the rest keep their
    // order.
    for (auto& pair : list)
        if (pair.is_array() && pair.size() == 2 && pair[0].is_string()) out.push_back({pair[0].get<std::string>(), pair[1]});
    return out;
}

}  // namespace apptest
