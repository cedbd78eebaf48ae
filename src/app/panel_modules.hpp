// The ZCode and Claude integrations' entries in the setup step (their state, balance loop and
// the dispatcher of their page's actions), and the payment window opener the module hosts share.
#pragma once

#include "app/setup.hpp"
#include "core/result.hpp"
#include "platform/payment_window.hpp"

namespace app {

ModuleEntry zcode_module_entry();
ModuleEntry claude_module_entry();

// Opens the payment window on the UI thread; a pool thread waits for the outcome.
core::Status open_payment_window_on_ui(const platform::PaymentWindowSpec& spec);

}  // namespace app
