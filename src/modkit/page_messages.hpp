// Host messages of the module pages: JSON objects whose first key is `type`. The builders are the
// same for every module; what differs is how a module cleans the texts of toasts and log lines
// before they reach its page, which it passes in as its TextRules.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_fwd.hpp"
#include "core/result.hpp"

namespace modkit {

// How a module makes a text fit for its page; null leaves it as it is (made valid UTF-8).
using TextRule = std::string (*)(std::string_view text);

struct TextRules {
    TextRule toast = nullptr;
    TextRule log = nullptr;
    // The Claude page reads a toast's `text`; it is sent before `message`, with the same text.
    bool toast_carries_text = false;
};

core::Json typed_message(std::string_view type);
// {type "toast", [text,] message, error}
core::Json toast_message(const TextRules& rules, std::string_view text, bool error);
// {type "log", message, level}
core::Json log_message(const TextRules& rules, std::string_view text, std::string_view level);
// {type "status", text}
core::Json status_message(std::string_view text);
// {type "progress", label, percent, meta, indeterminate, done, error}
core::Json progress_message(std::string_view label, unsigned percent, std::string_view meta, bool indeterminate,
                            bool done, bool error);
// {type "step", id, state}
core::Json step_message(std::string_view id, std::string_view state);

// Sends one module's messages to its page; a failure to emit is ignored (the page is gone or
// not yet there, and nothing else could show it).
class PageMessages {
public:
    using Emit = std::function<core::Status(const core::Json& message)>;

    PageMessages(Emit emit, TextRules rules) : emit_(std::move(emit)), rules_(rules) {}

    void raw(const core::Json& message) const;
    void toast(std::string_view text, bool error) const;
    void log(std::string_view text, std::string_view level) const;
    void status(std::string_view text) const;
    void progress(std::string_view label, unsigned percent, std::string_view meta, bool indeterminate, bool done,
                  bool error) const;
    void step(std::string_view id, std::string_view state) const;

private:
    Emit emit_;
    TextRules rules_;
};

}  // namespace modkit
