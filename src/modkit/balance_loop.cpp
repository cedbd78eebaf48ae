#include "modkit/balance_loop.hpp"

#include <utility>

#include "account/operations.hpp"
#include "core/periodic.hpp"

namespace modkit {

std::optional<core::Status> refresh_when_signed_in(account::AccountStore& store, const core::HttpClient& client) {
    auto locked = store.lock();
    if (!locked->logged_in) return std::nullopt;
    return account::refresh_balance(*locked, client);
}

namespace detail {

void run_balance_passes(std::chrono::milliseconds period, bool first_at_once, std::function<bool()> pass) {
    // The runner's first pass comes at once; a module whose first refresh waits a period only
    // consumes it.
    auto skip_first = std::make_shared<bool>(!first_at_once);
    core::run_periodic(period, [skip_first, pass = std::move(pass)] {
        if (*skip_first) {
            *skip_first = false;
            return true;
        }
        return pass();
    });
}

}  // namespace detail
}  // namespace modkit
