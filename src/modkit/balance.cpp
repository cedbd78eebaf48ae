/*
 * Returns the last balance message published on account_updates, and only while that is still null
 * builds one from the store under its lock.
 */
#include "modkit/balance.hpp"

#include "account/state.hpp"
#include "core/json.hpp"

namespace modkit {

core::Json current_balance_message(account::AccountStore& store) {
    core::Json published = account::account_updates().current().value;
    if (!published.is_null()) return published;
    auto locked = store.lock();
    return account::balance_payload(*locked);
}

}  // namespace modkit
