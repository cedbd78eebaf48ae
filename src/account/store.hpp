// The process-wide shared account, its session item and the channel of balance messages.
#pragma once

#include <memory>
#include <mutex>

#include "account/state.hpp"
#include "core/json_fwd.hpp"
#include "core/result.hpp"
#include "core/watch.hpp"

namespace account {

// The account record behind one lock. Blocking work (requests, keychain calls) runs on worker
// threads, so a plain mutex held for a whole exchange with the server is the right lock: account
// operations of the three modules run one after another.
class AccountStore {
public:
    class Lock {
    public:
        AccountState& operator*() const { return *state_; }
        AccountState* operator->() const { return state_; }
        AccountState& state() const { return *state_; }

    private:
        friend class AccountStore;
        Lock(std::mutex& mu, AccountState& state) : lock_(mu), state_(&state) {}
        std::unique_lock<std::mutex> lock_;
        AccountState* state_;
    };

    explicit AccountStore(AccountState initial = {}) : state_(std::move(initial)) {}
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    // Blocks until the record is free; the record stays locked while the Lock lives.
    Lock lock() { return Lock(mu_, state_); }

private:
    std::mutex mu_;
    AccountState state_;
};

// The one shared store, created on first use by loading the session item (once, even when
// several threads ask at the same time).
std::shared_ptr<AccountStore> shared_account_store();

// JSON value equality in which objects compare by their entries, whatever their order.
struct JsonValueEqual {
    bool operator()(const core::Json& a, const core::Json& b) const;
};
using AccountUpdates = core::Watch<core::Json, JsonValueEqual>;

// The channel holding the last balance message; starts as JSON null and is never closed.
AccountUpdates& account_updates();
// Replaces the channel's message when it differs and wakes the subscribers.
void publish_account_update(const core::Json& message);

// The stored session (or, when there is none, a signed-in session of an earlier per-module item,
// migrated once). Never fails: anything unreadable is the signed-out state.
AccountState load_account_session();
// Stores the state and publishes its balance message (also when storing fails).
core::Status save_account_session(const AccountState& state);

}  // namespace account
