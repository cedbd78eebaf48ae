// The one reader of JSON text from outside the program, and lenient readers of JSON values,
// shared by every module's action handlers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_fwd.hpp"

namespace core {

// Deepest nesting of arrays and objects that read_json accepts. Real documents stay within a few
// dozen levels; nlohmann copies, compares and dumps values recursively, so a deeper document
// would overflow the stack long after it was read.
inline constexpr std::size_t kJsonMaxDepth = 512;

// What read_json does with an object that names one key twice: keep the last value (as most
// readers do), or count the whole document as "does not parse" (records read strictly).
enum class JsonKeys { LastWins, Unique };

// Parses one whole JSON document (white space around it allowed). Nothing when the text does not
// parse or nests deeper than kJsonMaxDepth: callers treat both as "does not parse". Object
// members keep the order they have in the text. Every JSON document that comes from outside the
// program goes through here; nothing else in the program parses JSON text.
std::optional<Json> read_json(std::string_view text, JsonKeys keys = JsonKeys::LastWins);

// The member `key` of `object`; nullptr when `object` is not an object or has no such member.
// A member whose value is null is present.
const Json* json_get(const Json& object, std::string_view key);
// The first of `keys` that is present in `object` (as json_get), or nullptr.
const Json* json_first(const Json& object, std::initializer_list<std::string_view> keys);

// Display text: a bool "true"/"false", an integer in decimal, a floating-point number in the
// shortest decimal form that reads back exactly, a text itself; anything else (absent, null,
// array, object) the empty text.
std::string json_text(const Json* v);
// A number as double (integers converted), a text that parses completely as a floating-point
// number that number; anything else 0.
double json_f64(const Json* v);
// An integer that fits a signed 64-bit value, or a text holding a decimal integer; anything
// else (absent, floating-point numbers, unsigned values above the signed maximum, bad text) 0.
std::int64_t json_i64(const Json* v);

// The member `key` of `object` when it is a JSON text, else `fallback` (the one way action
// handlers read a text from a page's payload).
std::string json_string(const Json& object, std::string_view key, std::string_view fallback = {});

// The same, on the member `key` of `object` (absent when not an object or missing).
std::string json_text(const Json& object, std::string_view key);
double json_f64(const Json& object, std::string_view key);
std::int64_t json_i64(const Json& object, std::string_view key);

}  // namespace core
