#include "app/balance.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "account/store.hpp"
#include "modkit/balance.hpp"

namespace app {
namespace {

std::mutex g_mutex;
std::function<std::optional<nlohmann::ordered_json>()> g_source;

// The last published account state: never waits for an exchange that holds the account's lock.
std::optional<nlohmann::ordered_json> account_balance_message() {
    return modkit::current_balance_message(*account::shared_account_store());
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
