#include "zcode/messages.hpp"

#include "account/state.hpp"
#include "account/text.hpp"
#include "core/sanitize.hpp"

namespace zcode {

void emit_zcode_message(const AppHandle& app, const core::Json& message) {
    if (app.emit) (void)app.emit(message);
}

void send_zcode_toast(const AppHandle& app, std::string_view text, bool error) {
    core::Json message = core::Json::object();
    message["type"] = "toast";
    message["message"] = core::sanitize_error_text(text);
    message["error"] = error;
    emit_zcode_message(app, message);
}

void write_zcode_log(const AppHandle& app, std::string_view text, std::string_view level) {
    core::Json message = core::Json::object();
    message["type"] = "log";
    message["message"] = core::sanitize_error_text(text);
    message["level"] = level;
    emit_zcode_message(app, message);
}

void send_zcode_status(const AppHandle& app, std::string_view text) {
    core::Json message = core::Json::object();
    message["type"] = "status";
    message["text"] = text;
    emit_zcode_message(app, message);
}

void emit_zcode_account_state(const AppHandle& app, AppState& state) {
    core::Json message = [&] {
        auto locked = state.account->lock();
        return account::balance_payload(*locked);
    }();
    emit_zcode_message(app, message);
}

std::string zcode_payload_text(const core::Json& payload, std::string_view key, std::string_view fallback) {
    const core::Json* member = core::json_get(payload, key);
    if (!member || !member->is_string()) return std::string(fallback);
    return account::trim_space(member->get<std::string>());
}

}  // namespace zcode
