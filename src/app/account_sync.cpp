#include "app/account_sync.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "account/state.hpp"
#include "account/store.hpp"
#include "app/config.hpp"
#include "app/shell.hpp"
#include "core/runtime.hpp"

namespace app {

class AccountSync : public std::enable_shared_from_this<AccountSync> {
public:
    explicit AccountSync(Shell& shell) : shell_(shell) {}
    ~AccountSync() { account::account_updates().unsubscribe(subscription_); }

    void start() {
        auto& updates = account::account_updates();
        // Subscribed before the first publication, so a first message that changes the channel
        // reaches the pages at once.
        seen_ = updates.current().version;
        std::weak_ptr<AccountSync> weak = weak_from_this();
        subscription_ = updates.subscribe([weak](const core::Json&, std::uint64_t) {
            if (auto self = weak.lock()) self->wake();
        });
        if (updates.current().version > seen_) wake();
        core::spawn([] {
            auto store = account::shared_account_store();
            auto locked = store->lock();
            account::publish_account_update(account::balance_payload(*locked));
        });
    }

private:
    // Called on the publishing thread: never forwards there, only makes sure a forward runs.
    void wake() {
        if (!forwarding_.exchange(true)) core::spawn([self = shared_from_this()] { self->drain(); });
    }

    void drain() {
        auto& updates = account::account_updates();
        for (;;) {
            auto latest = updates.current();
            if (latest.version > seen_) {
                seen_ = latest.version;
                forward(latest.value);
                continue;
            }
            forwarding_.store(false);
            // A change published between the look above and the release is ours to forward,
            // unless a new forward has already taken it.
            if (updates.current().version > seen_ && !forwarding_.exchange(true)) continue;
            return;
        }
    }

    void forward(const core::Json& message) {
        for (auto module : kModules) (void)shell_.bus().emit(module, message);
        shell_.for_each_module([&](const ModuleDispatcher& module) {
            if (module.forward_balance) module.forward_balance(message);
        });
    }

    Shell& shell_;
    std::atomic<bool> forwarding_{false};
    std::uint64_t seen_ = 0;  // only touched by the one running forward (or before the first)
    std::uint64_t subscription_ = 0;
};

std::shared_ptr<AccountSync> start_account_sync(Shell& shell) {
    auto sync = std::make_shared<AccountSync>(shell);
    sync->start();
    return sync;
}

void account_sync_task(Shell& shell) {
    // Runs for the life of the process, like the shell and the channel it listens to.
    static std::shared_ptr<AccountSync> running;
    running = start_account_sync(shell);
}

}  // namespace app
