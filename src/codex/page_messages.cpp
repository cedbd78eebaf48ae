#include "codex/page_messages.hpp"

#include "core/sanitize.hpp"
#include "core/text.hpp"

namespace codex {

using core::Json;

namespace {

Json typed(const char* type) {
    Json j = Json::object();
    j["type"] = type;
    return j;
}

std::string text_of(std::string_view s) { return core::utf8_valid(s); }

}  // namespace

Json toast_message(std::string_view text, bool error) {
    Json j = typed("toast");
    j["message"] = core::sanitize_error_text(text);
    j["error"] = error;
    return j;
}

Json log_message(std::string_view text, std::string_view level) {
    Json j = typed("log");
    j["message"] = core::sanitize_error_text(text);
    j["level"] = text_of(level);
    return j;
}

Json plain_log_message(std::string_view text, std::string_view level) {
    Json j = typed("log");
    j["message"] = text_of(text);
    j["level"] = text_of(level);
    return j;
}

Json status_message(std::string_view text) {
    Json j = typed("status");
    j["text"] = text_of(text);
    return j;
}

Json progress_message(std::string_view label, unsigned percent, std::string_view meta,
                      bool indeterminate, bool done, bool error) {
    Json j = typed("progress");
    j["label"] = text_of(label);
    j["percent"] = percent;
    j["meta"] = text_of(meta);
    j["indeterminate"] = indeterminate;
    j["done"] = done;
    j["error"] = error;
    return j;
}

Json step_message(std::string_view id, std::string_view state) {
    Json j = typed("step");
    j["id"] = text_of(id);
    j["state"] = text_of(state);
    return j;
}

}  // namespace codex
