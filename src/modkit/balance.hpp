// The balance message the pages show, read without waiting on the account's lock.
#pragma once

#include "account/store.hpp"
#include "core/json_fwd.hpp"

namespace modkit {

// The last published balance message (current after every exchange with the relay), so that a
// click never waits for another module's request that holds the account's lock. Only before
// anything was published is it built from the store, under its lock.
core::Json current_balance_message(account::AccountStore& store);

}  // namespace modkit
