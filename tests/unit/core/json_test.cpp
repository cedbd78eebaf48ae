/*
 * Tests the JSON helpers. The lenient readers json_text, json_f64 and json_i64 take either a
 * pointer, where null means the member is absent, or an object and a member name. Both forms must
 * give the same text, double and 64-bit integer for every kind of value, with empty text or zero
 * where no reading applies. json_get and json_first look up members. read_json parses whole texts
 * up to kJsonMaxDepth levels of nesting, can refuse keys given twice, and keeps members in their
 * input order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/json.hpp"

namespace {

using core::Json;

// One row per input kind, with its expected text, double and integer readings. Zero is what a
// reader gives when the value has no such reading.
struct ReaderCase {
    const char* name;
    std::optional<Json> value;  // nullopt: the member is absent
    std::string text;
    double f64;
    std::int64_t i64;
};

// Integers read as themselves, and floats print in shortest round-trip form without an exponent.
// i64 stays 0 for any float, even 42.0, and for an unsigned value above INT64_MAX, which is not
// wrapped. Strings are parsed too: "+5" reads as 5, but " 5" and "4x2" read as 0. "3.75" and
// "9223372036854775808" give a double but an i64 of 0.
TEST(JsonReaders, ReadEveryKindLeniently) {
    const ReaderCase cases[] = {
        {"absent", std::nullopt, "", 0, 0},
        {"null", Json(nullptr), "", 0, 0},
        {"true", Json(true), "true", 0, 0},
        {"false", Json(false), "false", 0, 0},
        {"int", Json::parse("42"), "42", 42, 42},
        {"negative int", Json::parse("-7"), "-7", -7, -7},
        {"signed max", Json::parse("9223372036854775807"), "9223372036854775807", 9223372036854775807.0,
         INT64_MAX},
        {"unsigned above signed max", Json::parse("18446744073709551615"), "18446744073709551615",
         18446744073709551615.0, 0},
        {"float with integer value", Json::parse("42.0"), "42", 42, 0},
        {"float", Json::parse("0.1"), "0.1", 0.1, 0},
        {"negative float", Json::parse("-2.5"), "-2.5", -2.5, 0},
        {"large float", Json::parse("1e21"), "1000000000000000000000", 1e21, 0},
        {"tiny float", Json::parse("1e-7"), "0.0000001", 1e-7, 0},
        {"shortest round trip", Json::parse("0.30000000000000004"), "0.30000000000000004", 0.30000000000000004, 0},
        {"integer text", Json("42"), "42", 42, 42},
        {"plus sign", Json("+5"), "+5", 5, 5},
        {"bad integer text", Json("4x2"), "4x2", 0, 0},
        {"decimal text", Json("3.75"), "3.75", 3.75, 0},
        {"exponent text", Json("1e3"), "1e3", 1000, 0},
        {"white space is no number", Json(" 5"), " 5", 0, 0},
        {"empty text", Json(""), "", 0, 0},
        {"i64 overflow text", Json("9223372036854775808"), "9223372036854775808", 9223372036854775808.0, 0},
        {"array", Json::parse("[1]"), "", 0, 0},
        {"object", Json::parse(R"({"a":1})"), "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null pointer stands for the absent case, so it must read exactly as a null JSON value
        // does.
        const Json* v = c.value ? &*c.value : nullptr;
        EXPECT_EQ(core::json_text(v), c.text);
        EXPECT_DOUBLE_EQ(core::json_f64(v), c.f64);
        EXPECT_EQ(core::json_i64(v), c.i64);

        // The member forms read the same value through an object.
        Json holder = Json::object();
        // In the absent case the holder stays an empty object, so the member lookup finds nothing
        // and must give the same zeros.
        if (c.value) holder["m"] = *c.value;
        EXPECT_EQ(core::json_text(holder, "m"), c.text);
        EXPECT_DOUBLE_EQ(core::json_f64(holder, "m"), c.f64);
        EXPECT_EQ(core::json_i64(holder, "m"), c.i64);
    }
}

// A member holding null is still present. json_first returns the first of the given names that is
// present, in the order the names are listed.
TEST(JsonReaders, MemberLookup) {
    Json obj = Json::parse(R"({"a":null,"b":"x","n":3})");
    EXPECT_EQ(core::json_get(obj, "zz"), nullptr);
    ASSERT_NE(core::json_get(obj, "a"), nullptr);  // null is present
    // "zz" is missing and "a" is present though null, so "b" is never reached.
    EXPECT_EQ(core::json_first(obj, {"zz", "a", "b"}), core::json_get(obj, "a"));
    EXPECT_EQ(core::json_first(obj, {"zz", "b"}), core::json_get(obj, "b"));
    EXPECT_EQ(core::json_first(obj, {"zz", "yy"}), nullptr);

    // Anything but an object has no members.
    Json arr = Json::parse(R"([{"n":3}])");
    // Lookups on an array or a string find nothing, and the readers fall back to zero and empty
    // text.
    EXPECT_EQ(core::json_get(arr, "n"), nullptr);
    EXPECT_EQ(core::json_i64(arr, "n"), 0);
    EXPECT_EQ(core::json_text(Json("n"), "n"), "");
}

}  // namespace

namespace {

// nested(3, '[', ']') gives "[[[1]]]", so the depth argument equals the number of nesting levels.
std::string nested(std::size_t depth, char open, char close, const std::string& inner = "1") {
    return std::string(depth, open) + inner + std::string(depth, close);
}

TEST(ReadJson, AcceptsWhatParsesWithinTheNestingLimit) {
    struct Case {
        const char* name;
        std::string text;
        bool parses;
    };
    const std::size_t limit = core::kJsonMaxDepth;
    std::string objects;
    // Each "{\"a\":" opens one level, so this builds exactly `limit` levels. Wrapping it in
    // brackets below adds one more.
    for (std::size_t i = 0; i < limit; ++i) objects += "{\"a\":";
    objects += "1" + std::string(limit, '}');
    // A run of 1 << 20 unclosed brackets must fail. Brackets inside a string literal are not
    // counted as depth.
    const Case cases[] = {
        {"arrays at the limit", nested(limit, '[', ']'), true},
        {"arrays one past the limit", nested(limit + 1, '[', ']'), false},
        {"objects at the limit", objects, true},
        {"objects one past the limit", "[" + objects + "]", false},
        {"100,000 levels", nested(100000, '[', ']'), false},
        {"unclosed brackets only", std::string(1 << 20, '['), false},
        {"brackets inside strings do not count", "[\"" + std::string(2000, '[') + "\\\"{\"]", true},
        {"white space around the value", " \n{\"a\":[1,2]}\t", true},
        {"trailing garbage", "{} x", false},
        {"empty", "", false},
        {"not JSON", "<html>", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core::read_json(c.text).has_value(), c.parses) << c.name;
    }
}

// The Unique check applies per object at any depth. Keys are compared after escapes are decoded
// and are case-sensitive. Without the option every one of these texts parses.
TEST(ReadJson, AKeyGivenTwiceIsRefusedOnlyWhenAsked) {
    struct Case {
        const char* text;
        bool unique;  // parses with JsonKeys::Unique
    };
    const Case cases[] = {
        {R"({"a":1,"b":2})", true},
        {R"({"a":1,"a":2})", false},
        {R"({"a":{"k":1,"k":2}})", false},
        {R"([{"k":1},{"k":2}])", true},            // two objects, one key each
        {R"({"a":{"k":1},"b":{"k":1}})", true},    // the same key in sibling objects
        {R"({"a":{"b":1},"b":2})", true},          // a nested key is not the outer object's
        {R"({"k":"a","K":"b"})", true},
        {R"({"\u006b":1,"k":2})", false},  // the same key, escaped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(core::read_json(c.text, core::JsonKeys::Unique).has_value(), c.unique);
        // By default the last value wins.
        auto last = core::read_json(c.text);
        ASSERT_TRUE(last.has_value());
    }
    // With the default reading the later value replaces the earlier one, leaving a single "a"
    // member.
    EXPECT_EQ(core::read_json(R"({"a":1,"a":2})")->dump(), R"({"a":2})");
    // The limit holds for the strict reading too.
    EXPECT_FALSE(core::read_json(nested(core::kJsonMaxDepth + 1, '[', ']'), core::JsonKeys::Unique).has_value());
}

// dump must reproduce the input order rather than sort the keys, here "z" before "a" and "y"
// before "b".
TEST(ReadJson, KeepsTheMembersInTheirOrder) {
    auto v = core::read_json(R"({"z":1,"a":{"y":2,"b":3},"m":[true,null]})");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->dump(), R"({"z":1,"a":{"y":2,"b":3},"m":[true,null]})");
}

}  // namespace
