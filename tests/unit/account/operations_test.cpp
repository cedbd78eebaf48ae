// The account operations against the fake relay server: sign-in with the answer shapes servers
// give, registration with the e-mail code, sign-out, balance refresh and the top-up requests.
#include <gmock/gmock.h>

#include <chrono>
#include <functional>
#include <regex>

#include "account/topup_payment.hpp"
#include "core/json.hpp"
#include "core/timefmt.hpp"
#include "relay_fixture.hpp"

namespace {

using accounttest::Json;
using accounttest::RelayTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST_F(RelayTest, SignInStoresTheSessionOfTheServerAnswer) {
    state.quota = 5;  // the balance is not touched by a sign-in
    // The base URL is trimmed, loses its trailing "/" and query, and the user name loses its
    // surrounding blanks and tab, as the stored base_url and the sent body show.
    ASSERT_TRUE(account::account_login(state, client, " " + relay.base_url() + "/?x=1 ", " alice\t", "secret123"));
    EXPECT_EQ(relay.requests().at(0).body, R"({"username":"alice","password":"secret123"})");
    EXPECT_TRUE(state.logged_in);
    EXPECT_EQ(state.base_url, relay.base_url());
    EXPECT_EQ(state.username, "alice");
    EXPECT_EQ(state.display_name, "Alice");
    EXPECT_EQ(state.user_id, "1");
    // The fake issues 40-character tokens and 24-character session ids, with an expiry two hours
    // ahead; the check below allows 5 s of slack.
    EXPECT_EQ(state.access_token.size(), 40u);
    EXPECT_NEAR(static_cast<double>(state.access_expires_at), static_cast<double>(core::now_unix_s() + 7200), 5);
    EXPECT_EQ(state.auth_session_id.size(), 24u);
    EXPECT_THAT(jar_cookie(state, "session"), ::testing::MatchesRegex("session=[0-9a-f]+"));
    EXPECT_EQ(state.quota, 5);
    // The stored text parses back to the very state in memory, and the latest published update is
    // that state's balance payload.
    EXPECT_EQ(account::parse_account_state(*stored()), state);
    EXPECT_EQ(account::account_updates().current().value, account::balance_payload(state));
}

TEST_F(RelayTest, SignInAnswerShapes) {
    struct Case {
        const char* answer;
        const char* error;  // nullptr: signed in
        const char* user_id;
        const char* display_name;
        const char* token;
        std::int64_t expires;
        const char* session_id;
    };
    // The refusal for every answer in which no non-empty user id can be found, whether at the top
    // of data or inside data.user.
    const char* no_user = "登录响应缺少用户信息，请确认 New API 已完整更新后重试。";
    // A 2FA demand is refused even with an id. A fractional expiry is cut to whole seconds:
    // 1900000000.9 gives 1900000000. With both spellings present, the snake_case token "a" wins
    // over "b", and session.sid wins over session.id.
    const Case cases[] = {
        {R"({"success":true,"data":{"require_2fa":true,"id":1}})", "该账号需要 2FA，请先在网页完成二次验证。"},
        {R"({"success":true,"data":{"username":"alice"}})", no_user},
        {R"({"success":true})", no_user},
        {R"({"success":true,"data":{"id":"","user":{"user_id":""}}})", no_user},
        // The id may sit in data.user; the display name comes from data.user first.
        {R"({"success":true,"data":{"user":{"id":42,"display_name":"U"},"display_name":"D"}})", nullptr, "42", "U", "",
         0, ""},
        // A display name that is present but not a text gives the user name; an empty text stays empty.
        {R"({"success":true,"data":{"id":"7","display_name":null}})", nullptr, "7", "alice", "", 0, ""},
        {R"({"success":true,"data":{"id":7,"display_name":"D","user":{"display_name":""}}})", nullptr, "7", "", "", 0,
         ""},
        {R"({"success":true,"data":{"userId":7,"accessToken":"tok","accessExpiresAt":1900000000.9,"session":{"id":"s9"}}})",
         nullptr, "7", "alice", "tok", 1900000000, "s9"},
        {R"({"success":true,"data":{"id":7,"access_token":"a","accessToken":"b","session":{"sid":"s1","id":"s2"}}})",
         nullptr, "7", "alice", "a", 0, "s1"},
    };
    for (const auto& c : cases) {
        // A new state for each case, so one case's sign-in cannot carry over into the next.
        account::AccountState fresh;
        relay.fail("POST", "/api/user/login", 200, c.answer);
        auto r = account::account_login(fresh, client, relay.base_url(), "alice", "pw");
        if (c.error) {
            ASSERT_FALSE(r) << c.answer;
            EXPECT_EQ(r.error(), c.error) << c.answer;
            EXPECT_FALSE(fresh.logged_in) << c.answer;
            continue;
        }
        ASSERT_TRUE(r) << c.answer << ": " << r.error();
        EXPECT_TRUE(fresh.logged_in);
        EXPECT_EQ(fresh.user_id, c.user_id) << c.answer;
        EXPECT_EQ(fresh.display_name, c.display_name) << c.answer;
        EXPECT_EQ(fresh.access_token, c.token) << c.answer;
        EXPECT_EQ(fresh.access_expires_at, c.expires) << c.answer;
        EXPECT_EQ(fresh.auth_session_id, c.session_id) << c.answer;
    }
}

TEST_F(RelayTest, SignInRefusals) {
    struct Case {
        const char* base;  // nullptr: the fake relay
        const char* user;
        const char* password;
        const char* error;
        bool sent;
    };
    // A user name of blanks, including the ideographic space U+3000, counts as empty. A base
    // without a scheme is malformed, and only the wrong password gets as far as the server.
    const Case cases[] = {
        {nullptr, " \u3000", "secret123", "请输入用户名和密码。", false},
        {nullptr, "alice", "", "请输入用户名和密码。", false},
        {"relay.example", "alice", "secret123", "服务地址格式无效。", false},
        {"ftp://relay.example", "alice", "secret123", "服务地址必须是 HTTP 或 HTTPS。", false},
        {nullptr, "alice", "wrong-password", "用户名或密码错误，或用户已被封禁", true},
    };
    for (const auto& c : cases) {
        relay.clear_requests();
        auto r = account::account_login(state, client, c.base ? c.base : relay.base_url(), c.user, c.password);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(relay.requests().size(), c.sent ? 1u : 0u) << c.error;
        // A refused sign-in leaves the state at its defaults and, as checked after the loop,
        // stores nothing.
        EXPECT_EQ(state, account::AccountState{});
    }
    EXPECT_FALSE(stored());
}

TEST_F(RelayTest, RegistrationWithTheEmailCodeSignsIn) {
    const std::string email = "new user+tag@example.test";
    ASSERT_TRUE(account::send_verification_code(state, client, relay.base_url(), email));
    // The e-mail is form-encoded in the query: the space becomes "+", "+" becomes "%2B" and "@"
    // becomes "%40".
    EXPECT_EQ(relay.requests().at(0).target, "/api/verification?email=new+user%2Btag%40example.test");
    const std::string code = relay.verification_code(email);
    relay.clear_requests();

    const std::string password = "密码密码密码密码";  // 8 characters, 24 bytes
    // Registration is followed by a sign-in with the same credentials, so exactly two requests are
    // seen and the state is signed in.
    ASSERT_TRUE(account::account_register(state, client, relay.base_url(), "carol", password, email, code, ""));
    auto seen = relay.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/api/user/register");
    // No invitation code: no aff_code key.
    EXPECT_EQ(seen[0].body, Json({{"username", "carol"}, {"password", password}, {"email", email},
                                  {"verification_code", code}})
                                .dump());
    EXPECT_EQ(seen[1].target, "/api/user/login");
    EXPECT_TRUE(state.logged_in);
    EXPECT_EQ(state.username, "carol");

    // An invitation code is sent last; the server's refusal is the result and nothing signs in.
    account::AccountState other;
    relay.clear_requests();
    // "000000" is not the code the fake sent, so its refusal text is the result and no sign-in
    // request follows.
    auto r = account::account_register(other, client, relay.base_url(), "dave", "12345678", "d@example.test", "000000",
                                       "AFF1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "验证码错误或已过期");
    EXPECT_THAT(relay.requests().at(0).body, ::testing::EndsWith(R"("verification_code":"000000","aff_code":"AFF1"})"));
    EXPECT_FALSE(other.logged_in);
}

TEST_F(RelayTest, RegistrationAndCodeInputChecksComeBeforeAnyRequest) {
    struct Case {
        const char* user;
        const char* password;
        const char* email;
        const char* code;
        const char* error;
    };
    // The length rule counts characters, not bytes: 7 and 21 characters are refused, and so is the
    // 7-character Chinese password of 21 bytes. The 20-character password passes and meets the
    // e-mail check, which comes after it.
    const Case cases[] = {
        {"", "12345678", "e@x.test", "1", "请输入用户名和密码。"},
        {"u", "", "e@x.test", "1", "请输入用户名和密码。"},
        {"u", "1234567", "e@x.test", "1", "密码长度需为 8-20 位。"},
        {"u", "123456789012345678901", "e@x.test", "1", "密码长度需为 8-20 位。"},
        {"u", "密码密码密码密", "e@x.test", "1", "密码长度需为 8-20 位。"},
        {"u", "12345678901234567890", "", "1", "请填写邮箱和邮箱验证码。"},
        {"u", "12345678", "e@x.test", "", "请填写邮箱和邮箱验证码。"},
    };
    for (const auto& c : cases) {
        auto r = account::account_register(state, client, relay.base_url(), c.user, c.password, c.email, c.code, "");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error) << c.password;
    }
    EXPECT_EQ(account::send_verification_code(state, client, relay.base_url(), "").error(), "请填写邮箱。");
    // None of these cases, nor the empty e-mail for a code, sent a request.
    EXPECT_TRUE(relay.requests().empty());
}

// Sign-out ends the session on the server too (the refresh session would otherwise stay valid
// for weeks), and signs out here whatever the server answers.
TEST_F(RelayTest, SignOutEndsTheServerSessionAndAlwaysSignsOutHere) {
    struct Design {
        std::string name;
        bool refresh_session;  // newer servers: an auth session beside the cookie
        std::string request;
    } designs[] = {{"newer", true, "POST /api/user/auth/logout"}, {"older", false, "GET /api/user/logout"}};
    for (const auto& d : designs) {
        SCOPED_TRACE(d.name);
        sign_in();
        if (!d.refresh_session) {
            state.access_token.clear();
            state.auth_session_id.clear();
        }
        const account::AccountState before = state;
        const std::string cookie = jar_cookie(state, "session");
        account::account_logout(state);
        // The state is reset, stored and published as signed out whatever the server did.
        EXPECT_EQ(state, account::AccountState{});
        EXPECT_EQ(account::parse_account_state(*stored()), account::AccountState{});
        EXPECT_EQ(account::account_updates().current().value["loggedIn"], false);
        // The newer server's answer also clears the cookie: nothing is left for the older request.
        auto sent = relay.requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method + " " + sent[0].target, d.request);
        EXPECT_EQ(sent[0].header("Cookie"), cookie);
        if (d.refresh_session) {
            EXPECT_EQ(sent[0].header("X-Auth-Session"), before.auth_session_id);
        }
        // The old session no longer works on the server, nor (newer servers) its renewal.
        account::AccountState old = before;
        EXPECT_EQ(account::refresh_balance(old, client).error(), "登录会话已过期，请重新登录。");
        if (d.refresh_session) {
            EXPECT_EQ(account::refresh_auth(old, client, true).error(), "登录会话已过期，请重新登录。");
        }
    }

    // A server that is gone, or one that does not answer: signed out here all the same, soon.
    struct Case {
        std::string name;
        std::function<void()> arrange;
    } cases[] = {
        {"server down", [&] { state.base_url = "http://127.0.0.1:" + std::to_string(testsupport::free_port()); }},
        {"no answer", [&] {
             // Both sign-out paths answer only after 5 s, longer than the client waits.
             for (const char* path : {"/api/user/auth/logout", "/api/user/logout"})
                 relay.control("POST", "/__fake/fail", {{"path", path}, {"status", 200}, {"body", "{}"}, {"delay_ms", 5000}});
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        sign_in();
        c.arrange();
        const auto start = std::chrono::steady_clock::now();
        account::account_logout(state);
        // Two requests at their limit, with room for a busy machine; waiting for the answers would
        // take twice the 5 s delay.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * account::kLogoutTimeout + std::chrono::seconds(2));
        EXPECT_EQ(state, account::AccountState{});
        EXPECT_EQ(account::parse_account_state(*stored()), account::AccountState{});
    }
}

TEST_F(RelayTest, BalanceRefresh) {
    sign_in();
    const auto before_ms = core::now_unix_ms();
    ASSERT_TRUE(account::refresh_balance(state, client));
    // The balance request carries a 13-digit millisecond value in brisant_ts.
    EXPECT_THAT(relay.requests().at(0).target, ::testing::MatchesRegex("/api/user/self\\?brisant_ts=[0-9]{13}"));
    EXPECT_EQ(state.quota, 6250000);
    EXPECT_EQ(state.balance_text, "$12.5");
    // 61725 used at 500000 a unit is 0.12345, shown rounded to four places as "$0.1235".
    EXPECT_EQ(state.used_text, "$0.1235");
    EXPECT_TRUE(std::regex_match(state.refreshed_at, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)"))) << state.refreshed_at;
    EXPECT_GE(state.last_refresh_ms, before_ms);
    EXPECT_LE(state.last_refresh_ms, core::now_unix_ms());
    // The stored quota figures are written as floating-point numbers.
    EXPECT_THAT(*stored(), HasSubstr(R"("quota":6250000.0,"usedQuota":61725.0,"balanceText":"$12.5")"));
    auto message = account::account_updates().current().value;
    EXPECT_EQ(message["balanceText"], "$12.5");
    EXPECT_EQ(message["refreshedAt"], state.refreshed_at);

    // Other spellings of the answer's fields; names that are not texts leave the state's.
    relay.fail("GET", "/api/user/self", 200,
               R"({"success":true,"data":{"quota":"1000000","usedQuota":500000,"username":null,"displayName":"B","user_id":9}})");
    ASSERT_TRUE(account::refresh_balance(state, client));
    EXPECT_EQ(state.balance_text, "$2");
    EXPECT_EQ(state.used_text, "$1");
    EXPECT_EQ(state.username, "alice");
    EXPECT_EQ(state.display_name, "B");
    EXPECT_EQ(state.user_id, "9");
}

TEST_F(RelayTest, TopUpRequests) {
    relay.seed(Json::parse(R"({"settings":{"topup":{"min_topup":5,"price":7.3}}})"));
    sign_in();
    auto info = account::fetch_topup_info(state, client);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ((*info)["min_topup"], 5);
    EXPECT_TRUE((*info)["pay_methods"].is_array());

    // 10 at a price of 7.3 gives 73, written with two decimals.
    EXPECT_EQ(*account::calculate_topup_amount(state, client, 10), "73.00");
    // Below the server's minimum: the server's failure answer without `success`.
    EXPECT_EQ(account::calculate_topup_amount(state, client, 2).error(), "充值数量不能小于 5");
    // A zero amount is refused before any request.
    EXPECT_EQ(account::calculate_topup_amount(state, client, 0).error(), "请输入有效的充值金额。");

    struct Case {
        const char* answer;
        const char* result;  // the text, or the error
        bool ok;
    };
    // A numeric 12.5 becomes "12.5", and "message":"success" without a success flag is accepted
    // with its text kept as given. An array gives an empty text yet succeeds, while an empty text,
    // null or missing data is an error.
    const Case amounts[] = {
        {R"({"success":true,"data":12.5})", "12.5", true},
        {R"({"message":"success","data":"7.30"})", "7.30", true},
        {R"({"success":true,"data":[1]})", "", true},
        {R"({"success":true,"data":""})", "未能计算待支付金额。", false},
        {R"({"success":true,"data":null})", "未能计算待支付金额。", false},
        {R"({"success":true})", "未能计算待支付金额。", false},
    };
    for (const auto& c : amounts) {
        relay.fail("POST", "/api/user/amount", 200, c.answer);
        auto r = account::calculate_topup_amount(state, client, 10);
        ASSERT_EQ(bool(r), c.ok) << c.answer;
        EXPECT_EQ(r ? *r : r.error(), c.result) << c.answer;
    }

    relay.clear_requests();
    // The payment method is trimmed, and the body sends the amount first, then the method.
    auto pay = account::create_topup_payment(state, client, 10, " alipay ");
    ASSERT_TRUE(pay) << pay.error();
    EXPECT_EQ(relay.requests().at(0).body, R"({"amount":10,"payment_method":"alipay"})");
    EXPECT_EQ(pay->url, relay.base_url() + "/__fake/pay");
    EXPECT_EQ(pay->fields["out_trade_no"], "FAKE1");
    // The fake names its own payment page and its first order "FAKE1", charging 10 × 7.3.
    EXPECT_EQ(pay->fields["money"], "73.00");

    // The server refuses an unknown method with its own text; a zero amount or a blank method is
    // refused locally.
    EXPECT_EQ(account::create_topup_payment(state, client, 10, "paypal").error(), "支付方式不存在");
    EXPECT_EQ(account::create_topup_payment(state, client, 0, "alipay").error(), "请输入充值金额并选择付款方式。");
    EXPECT_EQ(account::create_topup_payment(state, client, 10, " ").error(), "请输入充值金额并选择付款方式。");
    // An answer lacking either a non-empty url or object data is a failure to create the payment
    // page.
    for (const char* answer : {R"({"success":true,"url":"https://pay.example/submit","data":null})",
                               R"({"success":true,"url":"","data":{"a":"1"}})",
                               R"({"success":true,"data":{"a":"1"}})"}) {
        relay.fail("POST", "/api/user/pay", 200, answer);
        EXPECT_EQ(account::create_topup_payment(state, client, 10, "alipay").error(), "付款页面创建失败，请稍后重试。")
            << answer;
    }
}

}  // namespace
