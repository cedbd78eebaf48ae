// The payment page a top-up opens: where it is posted and the form fields it is posted with. Kept
// apart from the other operations because it holds a JSON value, which needs all of nlohmann.
#pragma once

#include <cstdint>
#include <string>

#include "account/state.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace account {

struct TopupPayment {
    std::string url;
    core::Json fields;  // form fields to post to url
};
core::Result<TopupPayment> create_topup_payment(AccountState& state, const core::HttpClient& client,
                                                std::int64_t amount, const std::string& payment_method);

}  // namespace account
