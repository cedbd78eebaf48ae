#include "app/balance.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "account/state.hpp"
#include "account/store.hpp"

namespace app {
namespace {

std::mutex g_mutex;
std::function<std::optional<nlohmann::ordered_json>()> g_source;

// Built under the shared account's lock, which is released before the message is sent.
std::optional<nlohmann::ordered_json> account_balance_message() {
    auto store = account::shared_account_store();
    auto state = store->lock();
    return account::balance_payload(*state);
}

}  // namespace

std::optional<nlohmann::ordered_json> current_balance_message() {
    std::function<std::optional<nlohmann::ordered_json>()> source;
    {
        std::lock_guard lock(g_mutex);
        source = g_source;
    }
    return source ? source() : account_balance_message();
}

void set_balance_source(std::function<std::optional<nlohmann::ordered_json>()> source) {
    std::lock_guard lock(g_mutex);
    g_source = std::move(source);
}

}  // namespace app
