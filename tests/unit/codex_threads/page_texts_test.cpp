// The texts the host evaluates in Codex's page and the log query window of a usage request.
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "codex/page_bridge.hpp"
#include "codex/page_monitor.hpp"
#include "core/json.hpp"

namespace {

using core::Json;

// Each case gives an observed time in milliseconds and the expected window in seconds: the time is
// truncated toward zero to seconds, the start is 180 s earlier and floored at 0, and the end is 30
// s later. For 1000999 ms that is 1000 s, giving 820 to 1030; for 90000 ms it is 90 s, where the
// start of -90 becomes 0 and the end is 120.
TEST(UsageQueryWindow, Table) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kNow = 5000000;  // 5,000 s
    struct Case {
        Json observed;
        bool present;
        std::int64_t start;
        std::int64_t end;
    };
    const Case cases[] = {
        {Json(1000999), true, 820, 1030},
        {Json(90000), true, 0, 120},
        {Json(1000999.9), true, 820, 1030},
        {Json(-5999), true, 0, 25},              // toward zero: -5 s
        {Json("1000999"), true, 4820, 5030},     // not a number: the current time
        {Json(nullptr), true, 4820, 5030},
        {Json(), false, 4820, 5030},
        // Out of range: clamped to the 64-bit millisecond range before the conversion.
        {Json(1e300), true, kMax / 1000 - 180, kMax / 1000 + 30},
        {Json(-1e300), true, 0, std::numeric_limits<std::int64_t>::min() / 1000 + 30},
        {Json(std::numeric_limits<std::uint64_t>::max()), true, kMax / 1000 - 180, kMax / 1000 + 30},
    };
    for (const auto& c : cases) {
        // An absent value is passed as a null pointer, which the table keeps apart from a present
        // JSON null; both of them, like a string, fall back to kNow.
        auto w = codex::usage_query_window(c.present ? &c.observed : nullptr, kNow);
        EXPECT_EQ(w.start, c.start) << c.observed.dump();
        EXPECT_EQ(w.end, c.end) << c.observed.dump();
    }
}

// The answer must reach the page as one JSON string literal that holds the JSON text of id and
// result. Quotes, backslashes, line breaks, U+2028 or a closing script tag inside the result must
// then not be able to end the call early.
TEST(BridgeAnswerExpression, PassesTheAnswerAsOneStringLiteral) {
    Json result = {{"ok", true}, {"username", "a\"b\\c\nd\u2028e</script>"}, {"bad", std::string("\xFF")}};
    const std::string head = "window.__codexLauncherResolve(";
    for (const Json& id : {Json("17"), Json(17), Json()}) {
        std::string expr = codex::bridge_answer_expression(id, result);
        ASSERT_EQ(expr.compare(0, head.size(), head), 0) << expr;
        ASSERT_EQ(expr.back(), ')');
        std::string literal = expr.substr(head.size(), expr.size() - head.size() - 1);
        ASSERT_EQ(literal.find('\n'), std::string::npos);
        Json text = Json::parse(literal);
        ASSERT_TRUE(text.is_string());
        Json answer = Json::parse(text.get<std::string>());
        // Only a string id is passed back as it is; a number id or a missing id comes back as the
        // empty string.
        EXPECT_EQ(answer["id"], id.is_string() ? id : Json(""));
        EXPECT_EQ(answer["result"]["username"], result["username"]);
        EXPECT_EQ(answer["result"]["bad"], "\xEF\xBF\xBD");  // invalid UTF-8 replaced, not thrown
        EXPECT_EQ(answer.begin().key(), "id");
    }
}

TEST(BalanceExpression, WrapsTheMessageInTheFixedFunction) {
    Json message = {{"type", "balance"}, {"loggedIn", true}, {"balanceText", "$12.5"}};
    std::string expr = codex::balance_expression(message);
    // 277 is the length of the fixed function text in front of the message; the expression must be
    // that text, followed by the message's compact dump and one closing parenthesis.
    const std::size_t head = 277;
    ASSERT_EQ(expr.size(), head + message.dump().size() + 1);
    EXPECT_EQ(expr.substr(head - 3, 3), "})(");
    EXPECT_EQ(expr.substr(0, 30), "(function(s){try{window.__code");
    EXPECT_EQ(expr.substr(head), message.dump() + ")");
}

}  // namespace
