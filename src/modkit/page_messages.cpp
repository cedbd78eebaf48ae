/*
 * Builds the JSON objects the pages receive, each one an object with a "type" from typed_message
 * plus its own fields; PageMessages sends them through its emit function. Toast and log texts go
 * through the module's TextRules and fall back to utf8_valid when no rule is set. Every other text
 * field is made valid UTF-8 directly.
 */
#include "modkit/page_messages.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

namespace modkit {
namespace {

// When a rule is set it replaces utf8_valid, so the rule alone decides what text goes out.
std::string apply(TextRule rule, std::string_view text) { return rule ? rule(text) : core::utf8_valid(text); }

}  // namespace

core::Json typed_message(std::string_view type) {
    core::Json j = core::Json::object();
    j["type"] = std::string(type);
    return j;
}

core::Json toast_message(const TextRules& rules, std::string_view text, bool error) {
    core::Json j = typed_message("toast");
    const std::string shown = apply(rules.toast, text);
    // "message" is always set; "text" carries the same string too when toast_carries_text is set.
    if (rules.toast_carries_text) j["text"] = shown;
    j["message"] = shown;
    j["error"] = error;
    return j;
}

core::Json log_message(const TextRules& rules, std::string_view text, std::string_view level) {
    core::Json j = typed_message("log");
    j["message"] = apply(rules.log, text);
    // The level is only made valid; the log rule is not applied to it.
    j["level"] = core::utf8_valid(level);
    return j;
}

core::Json status_message(std::string_view text) {
    core::Json j = typed_message("status");
    j["text"] = core::utf8_valid(text);
    return j;
}

core::Json progress_message(std::string_view label, unsigned percent, std::string_view meta, bool indeterminate,
                            bool done, bool error) {
    core::Json j = typed_message("progress");
    j["label"] = core::utf8_valid(label);
    j["percent"] = percent;
    j["meta"] = core::utf8_valid(meta);
    j["indeterminate"] = indeterminate;
    j["done"] = done;
    j["error"] = error;
    return j;
}

core::Json step_message(std::string_view id, std::string_view state) {
    core::Json j = typed_message("step");
    j["id"] = core::utf8_valid(id);
    j["state"] = core::utf8_valid(state);
    return j;
}

void PageMessages::raw(const core::Json& message) const {
    // Without an emit function the message is dropped; the function's return value is ignored.
    if (emit_) (void)emit_(message);
}
// These helpers build with the member rules_ and all send through raw.
void PageMessages::toast(std::string_view text, bool error) const { raw(toast_message(rules_, text, error)); }
void PageMessages::log(std::string_view text, std::string_view level) const {
    raw(log_message(rules_, text, level));
}
void PageMessages::status(std::string_view text) const { raw(status_message(text)); }
void PageMessages::progress(std::string_view label, unsigned percent, std::string_view meta, bool indeterminate,
                            bool done, bool error) const {
    raw(progress_message(label, percent, meta, indeterminate, done, error));
}
void PageMessages::step(std::string_view id, std::string_view state) const { raw(step_message(id, state)); }

}  // namespace modkit
