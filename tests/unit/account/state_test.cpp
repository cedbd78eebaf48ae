// The account record: money texts, the stored form and the balance message.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "account/state.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace {

using account::AccountState;

// The table pins the text form: the sign follows the dollar sign, 0.12345 keeps four decimals as
// 0.1235 while 1234.567 keeps two as 1234.57, trailing zeros and a bare point are dropped
// (99.99999 rounds to $100, 2.00004 to $2), and NaN or either infinity prints as $0.
TEST(FormatUsd, Table) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double in;
        const char* out;
    } cases[] = {
        {0, "$0"},          {12.5, "$12.5"},         {0.12345, "$0.1235"}, {150, "$150"},
        {1234.567, "$1234.57"}, {-0.5, "$-0.5"},    {99.99999, "$100"},   {100, "$100"},
        {100.10, "$100.1"}, {-150, "$-150"},         {0.00001, "$0"},      {2.00004, "$2"},
        {std::nan(""), "$0"}, {inf, "$0"},           {-inf, "$0"},         {1e6, "$1000000"},
    };
    // Streaming the input into the failure message names the failing row, since several rows share
    // an expected text.
    for (const auto& c : cases) EXPECT_EQ(account::format_usd(c.in), c.out) << c.in;
}

TEST(AccountState, QuotaTextsUse500000UnitsPerDollar) {
    AccountState s;
    s.quota = 6250000;  // 12.5 dollars
    s.used_quota = 61725;
    // Both texts come from the raw counts: 6250000 / 500000 = 12.5 gives $12.5, and 61725 / 500000
    // = 0.12345 rounds to $0.1235.
    account::update_quota_texts(s);
    EXPECT_EQ(s.balance_text, "$12.5");
    EXPECT_EQ(s.used_text, "$0.1235");
}

TEST(AccountState, ClearGivesTheSignedOutDefaults) {
    AccountState s;
    s.logged_in = true;
    s.cookie_header = "a=1";
    s.quota = 5;
    s.balance_text = "$5";
    s.last_refresh_ms = 42;
    // Clearing must reset every field, the in-memory refresh time included, so the result equals a
    // default record, whose two money texts are the $-- placeholder.
    account::clear_account_state(s);
    EXPECT_EQ(s, AccountState{});
    EXPECT_EQ(s.balance_text, "$--");
    EXPECT_EQ(s.used_text, "$--");
}

TEST(AccountState, StoredFormHasTheFourteenKeysInOrder) {
    // The default record fixes the key order; quotas are written as floating-point numbers (0.0),
    // and the in-memory refresh time has no key.
    EXPECT_EQ(account::account_state_json(AccountState{}),
              R"({"loggedIn":false,"baseUrl":"","username":"","displayName":"","userId":"","cookieHeader":"",)"
              R"("accessToken":"","accessExpiresAt":0,"authSessionId":"","quota":0.0,"usedQuota":0.0,)"
              R"("balanceText":"$--","usedText":"$--","refreshedAt":""})");
}

TEST(AccountState, StoredFormRoundTripsExceptTheInMemoryRefreshTime) {
    AccountState s;
    s.logged_in = true;
    s.base_url = "https://relay.example";
    s.username = "alice";
    s.display_name = "爱丽丝";
    s.user_id = "7";
    s.cookie_header = "a=1; session=x";
    s.access_token = "tok";
    s.access_expires_at = 1800000000;
    s.auth_session_id = "sid";
    s.quota = 1234567.5;
    s.used_quota = 10;
    s.balance_text = "$2.4691";
    s.used_text = "$0";
    s.refreshed_at = "2026/03/01 09:15:02";
    s.last_refresh_ms = 99;
    // The refresh time is not stored, so it comes back as 0; it is set to 99 again before the
    // whole record is compared, which then checks every stored field, the non-ASCII name and the
    // fractional quota included.
    auto back = account::parse_account_state(account::account_state_json(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->last_refresh_ms, 0);
    back->last_refresh_ms = 99;
    EXPECT_EQ(*back, s);
}

TEST(AccountState, LenientReadTable) {
    struct Case {
        const char* text;
        bool loads;
        bool logged_in;
        const char* username;
        double quota;
        std::int64_t expires;
        const char* balance_text;
    };
    // Only an object or an array loads; a number, a string, non-JSON and empty input give no
    // record. In the array form index 7 is accessExpiresAt, 9 is quota and 11 is balanceText, so
    // the fourteen-element row yields 17, 9.5 and $9; a fractional accessExpiresAt or a quoted
    // quota keeps the default 0.
    const Case cases[] = {
        {"{}", true, false, "", 0, 0, "$--"},
        {R"({"loggedIn":true,"username":"a","unknown":[1,2]})", true, true, "a", 0, 0, "$--"},
        // A member of the wrong type keeps its default; the others still load.
        {R"({"loggedIn":"yes","username":5,"quota":"5","accessExpiresAt":1.5,"balanceText":"$1"})", true, false, "", 0,
         0, "$1"},
        {R"({"quota":250000,"accessExpiresAt":1700000000})", true, false, "", 250000, 1700000000, "$--"},
        // The array form: elements in the record's order, missing ones defaulted.
        {R"([true,"http://x","bob"])", true, true, "bob", 0, 0, "$--"},
        {R"([true,"","c","","","","",17,"",9.5,0,"$9","$0",""])", true, true, "c", 9.5, 17, "$9"},
        {"[]", true, false, "", 0, 0, "$--"},
        {"not json", false, false, "", 0, 0, ""},
        {"42", false, false, "", 0, 0, ""},
        {R"("text")", false, false, "", 0, 0, ""},
        {"", false, false, "", 0, 0, ""},
    };
    for (const auto& c : cases) {
        auto s = account::parse_account_state(c.text);
        ASSERT_EQ(s.has_value(), c.loads) << c.text;
        // Rows that must not load leave the expected fields unchecked.
        if (!s) continue;
        EXPECT_EQ(s->logged_in, c.logged_in) << c.text;
        EXPECT_EQ(s->username, c.username) << c.text;
        EXPECT_EQ(s->quota, c.quota) << c.text;
        EXPECT_EQ(s->access_expires_at, c.expires) << c.text;
        EXPECT_EQ(s->balance_text, c.balance_text) << c.text;
    }
}

TEST(BalancePayload, KeysInOrderWithoutSessionSecrets) {
    AccountState s;
    s.logged_in = true;
    s.base_url = "https://relay.example";
    s.username = "alice";
    s.display_name = "Alice";
    s.user_id = "7";
    s.cookie_header = "session=secret";
    s.access_token = "secret-token";
    s.auth_session_id = "secret-sid";
    s.quota = 500000;
    s.used_quota = std::nan("");
    s.balance_text = "$1";
    s.used_text = "$0";
    s.refreshed_at = "2026/03/01 09:15:02";
    // The message drops the base URL, user id, cookie, access token and session id; a NaN used
    // quota is written as JSON null, and quota stays a floating-point number (500000.0).
    EXPECT_EQ(account::balance_payload(s).dump(),
              R"({"type":"balance","loggedIn":true,"username":"alice","displayName":"Alice","balanceText":"$1",)"
              R"("usedText":"$0","quota":500000.0,"usedQuota":null,"refreshedAt":"2026/03/01 09:15:02"})");
}

// Names come from the server: what could hide or reorder text on the page is not shown, while
// the stored record keeps them as received.
TEST(BalancePayload, NamesLoseControlAndDirectionCharacters) {
    struct Case {
        std::string from_server, shown;
    };
    const Case cases[] = {
        {"alice", "alice"},
        {"张三 Zhang", "张三 Zhang"},
        {"ali\u202Ecod.exe", "alicod.exe"},                           // right-to-left override
        {"a\u2066b\u2069\u200Fc\u061C", "abc"},                       // isolates and marks
        {std::string("nul\0here", 8) + "\r\nnext\tline\x7F", "nulherenextline"},  // C0, DEL
        {"x\u0085y\u2028z\u2029", "xyz"},                             // C1 and separators
        {"bad\xFF" "byte", "bad\uFFFD" "byte"},                         // not UTF-8
    };
    for (const auto& c : cases) {
        AccountState s;
        s.username = c.from_server;
        s.display_name = c.from_server;
        // Invalid UTF-8 bytes become U+FFFD in the message instead of being dropped, unlike the
        // removed control and direction characters.
        const auto shown = account::balance_payload(s);
        EXPECT_EQ(shown["username"], c.shown) << c.from_server;
        EXPECT_EQ(shown["displayName"], c.shown) << c.from_server;
        if (core::utf8_valid(c.from_server) == c.from_server) {  // what a JSON answer can hold
            EXPECT_EQ(account::parse_account_state(account::account_state_json(s))->display_name, c.from_server);
        }
    }
}

}  // namespace
