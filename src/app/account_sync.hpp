// The account-sync task: every change of the shared account's balance message reaches the three
// module pages and the modules that show the balance elsewhere (the Codex application's page).
#pragma once

#include <memory>

namespace app {

class Shell;
class AccountSync;

// The task as an object: it forwards until released (tests run several in one process).
std::shared_ptr<AccountSync> start_account_sync(Shell& shell);

// Subscribes to the account's balance channel, then publishes the current balance message from
// the store (on a pool thread: the first use loads the stored session). From then on each change
// is forwarded on a pool thread; changes that arrive while a forward runs are seen as one, and
// only the newest message goes out. Runs for the life of the process.
void account_sync_task(Shell& shell);

}  // namespace app
