/*
 * Runs a test double of a page on a CDP channel. spawn_test_page_session makes a channel pair,
 * keeps the sender in the returned session, and starts an owned thread that drains the receiver.
 * Every call is answered with {"result":{"value":true}}. When a call's "expression" contains ")(",
 * the text after the last ")(" is parsed and handed to forward. The loop ends on a CdpClose, whose
 * promise it fulfils, or when receive yields nothing. At program end the stop callback sends that
 * close only if the session's channel is still alive.
 */
#include "test_page_session.hpp"

#include <memory>
#include <string>
#include <variant>

#include "codex/cdp_channel.hpp"
#include "core/json.hpp"
#include "core/owned_threads.hpp"

namespace cdptest {
namespace {

using codex::Json;

void test_page_session(std::shared_ptr<codex::CdpChannel> receiver, std::function<void(Json)> forward) {
    while (auto command = receiver->receive()) {
        if (auto* close = std::get_if<codex::CdpClose>(&*command)) {
            close->done->set_value();
            break;
        }
        auto& call = std::get<codex::CdpCall>(*command);
        if (call.params.is_object()) {
            auto e = call.params.find("expression");
            if (e != call.params.end() && e->is_string()) {
                const std::string& expr = e->get_ref<const std::string&>();
                if (auto at = expr.rfind(")("); at != std::string::npos) {
                    // For an expression "f)({\"a\":1})" the text after the last ")(" is
                    // "{\"a\":1})", and every trailing ')' is then stripped to leave "{\"a\":1}".
                    // Parsing runs without exceptions, so a non-JSON argument is dropped rather
                    // than ending the loop.
                    std::string arg = expr.substr(at + 2);
                    while (!arg.empty() && arg.back() == ')') arg.pop_back();
                    Json parsed = Json::parse(arg, nullptr, false);
                    if (!parsed.is_discarded() && forward) forward(std::move(parsed));
                }
            }
        }
        call.reply->set_value(Json{{"result", {{"value", true}}}});
    }
    receiver->close();
}

}  // namespace

codex::CdpSession spawn_test_page_session(std::function<void(Json)> forward) {
    static core::OwnedThreads threads;  // joined when the test program ends
    auto [receiver, sender] = codex::make_cdp_channel();
    codex::CdpSession session{std::move(sender), codex::next_cdp_generation()};
    std::weak_ptr<codex::CdpChannel> commands = session.commands;
    threads.start(
        [receiver = std::move(receiver), forward = std::move(forward)]() mutable {
            test_page_session(std::move(receiver), std::move(forward));
        },
        [commands] {
            if (auto channel = commands.lock())
                (void)channel->send(codex::CdpClose{std::make_shared<std::promise<void>>()});
        });
    return session;
}

}  // namespace cdptest
