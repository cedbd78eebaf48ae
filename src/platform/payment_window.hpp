// The payment window: a second, ordinary window of the program that shows one of the embedded
// payment pages, which posts the payment form to the provider and so leaves for the provider's
// web page. At most one such window exists per label; opening again replaces it.
#pragma once

#include <optional>
#include <string>

#include "core/result.hpp"

namespace platform {

struct PaymentWindowSpec {
    std::string label = "payment";
    std::string page;         // path below the application's scheme root, e.g. "codex/payment.html"
    std::string title;
    int width = 820;          // inner size
    int height = 760;
    std::string init_script;  // runs at document start of the embedded page only (never of the provider's)
};

// Main thread. Closes a window of the same label, then opens and shows the new one. The window
// may navigate from its embedded page to http and https pages; it opens no further windows.
// The error is the platform's text.
core::Status open_payment_window(const PaymentWindowSpec& spec);

// Main thread: whether a payment window of that label is open, and the address it shows.
bool payment_window_open(const std::string& label = "payment");
std::optional<std::string> payment_window_uri(const std::string& label = "payment");
// Main thread: the title of the page it shows (nothing when none is open).
std::optional<std::string> payment_window_title(const std::string& label = "payment");
// Main thread: closes it (nothing when none is open).
void close_payment_window(const std::string& label = "payment");

}  // namespace platform
