/*
 * Reads JSON text that comes from outside the program into the ordered Json type, and offers
 * lenient readers that turn absent or mistyped members into empty text or zero. read_json first
 * runs a cheap bracket-depth scan, then parses without exceptions. In Unique mode a parse callback
 * keeps a stack of key sets, one per open object, and flags any key that repeats. The keyed
 * readers look the member up with json_get and hand the pointer to their pointer forms, so a
 * non-object and a missing member both read as absent.
 */
#include "core/json.hpp"

#include <charconv>
#include <limits>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace core {

namespace {

// True when no array or object in `text` opens more than `limit` levels deep. Brackets inside
// strings do not count; the scan does not validate anything else, the parser does.
bool nesting_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                // Depth counts the brackets open at this point; with limit 2, [[1]] passes but
                // [[[1]]] fails at its third opener.
                if (++depth > limit) return false;
                break;
            case ']':
            case '}':
                // A stray closer never wraps depth below zero; the parser rejects such text later.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return true;
}

}  // namespace

std::optional<Json> read_json(std::string_view text, JsonKeys keys) {
    // The depth is checked before anything is built, so a hostile document costs one pass over
    // its bytes and no memory.
    if (!nesting_within(text, kJsonMaxDepth)) return std::nullopt;
    if (keys == JsonKeys::LastWins) {
        // With exceptions off, any syntax error yields a discarded value instead of a throw.
        Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    }
    // The keys seen so far in each object that is open (at most kJsonMaxDepth of them).
    std::vector<std::unordered_set<std::string>> open;
    bool repeated = false;
    // The callback returns true for every event, so it never drops a value; it only records
    // whether a key repeats.
    auto watch_keys = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (!open.empty()) open.pop_back();
                break;
            case Json::parse_event_t::key:
                // insert fails only when the key is already in the innermost open object, so
                // {"a":{"a":1}} is accepted while {"a":1,"a":2} is not.
                if (!open.empty() && parsed.is_string() && !open.back().insert(parsed.get<std::string>()).second)
                    repeated = true;
                break;
            default:
                break;
        }
        return true;
    };
    Json value = Json::parse(text.begin(), text.end(), watch_keys, /*allow_exceptions=*/false);
    // A repeat is only known after the whole parse, and then the whole document is refused.
    if (value.is_discarded() || repeated) return std::nullopt;
    return value;
}

const Json* json_get(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    // find is given a std::string copy of the key.
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

const Json* json_first(const Json& object, std::initializer_list<std::string_view> keys) {
    for (auto key : keys) {
        if (const Json* v = json_get(object, key)) return v;
    }
    return nullptr;
}

std::string json_string(const Json& object, std::string_view key, std::string_view fallback) {
    const Json* v = json_get(object, key);
    if (!v || !v->is_string()) return std::string(fallback);
    return v->get<std::string>();
}

std::string json_text(const Json* v) {
    if (!v) return {};
    switch (v->type()) {
        case Json::value_t::boolean:
            return v->get<bool>() ? "true" : "false";
        case Json::value_t::number_integer:
            return std::to_string(v->get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return std::to_string(v->get<std::uint64_t>());
        case Json::value_t::number_float: {
            // Fixed notation in the shortest digits that read back exactly: 0.1, 12.5, 3, 0.00001.
            char buf[400];
            // With no precision given, to_chars writes the shortest digits that read back exactly;
            // 1e21 comes out as 1000000000000000000000.
            auto r = std::to_chars(buf, buf + sizeof buf, v->get<double>(), std::chars_format::fixed);
            // If the fixed form does not fit the buffer, the default shortest form is used
            // instead.
            if (r.ec != std::errc()) r = std::to_chars(buf, buf + sizeof buf, v->get<double>());
            return std::string(buf, r.ptr);
        }
        case Json::value_t::string:
            return v->get_ref<const std::string&>();
        default:
            return {};
    }
}

namespace {

// Skips one leading "+" that is followed by something, since from_chars takes only "-".
std::string_view strip_plus(std::string_view s) {
    // "+5" becomes "5"; a lone "+", "+-5" and "++5" keep their sign so that from_chars rejects
    // them.
    if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
    return s;
}

}  // namespace

double json_f64(const Json* v) {
    if (!v) return 0;
    // get<double> converts signed and unsigned integers as well.
    if (v->is_number()) return v->get<double>();
    if (v->is_string()) {
        std::string_view s = strip_plus(v->get_ref<const std::string&>());
        double out = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
        // The whole text must be consumed, so "12abc" gives 0.
        if (r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty()) return out;
    }
    return 0;
}

std::int64_t json_i64(const Json* v) {
    if (!v) return 0;
    switch (v->type()) {
        case Json::value_t::number_integer:
            return v->get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            auto u = v->get<std::uint64_t>();
            // An unsigned value above the signed maximum, such as 9223372036854775808, reads as 0
            // instead of wrapping to a negative number.
            return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? 0
                       : static_cast<std::int64_t>(u);
        }
        case Json::value_t::string: {
            std::string_view s = strip_plus(v->get_ref<const std::string&>());
            std::int64_t out = 0;
            auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
            // A text outside the 64-bit range makes from_chars report an error, which also gives
            // 0.
            if (r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty()) return out;
            return 0;
        }
        default:
            return 0;
    }
}

std::string json_text(const Json& object, std::string_view key) { return json_text(json_get(object, key)); }
double json_f64(const Json& object, std::string_view key) { return json_f64(json_get(object, key)); }
std::int64_t json_i64(const Json& object, std::string_view key) { return json_i64(json_get(object, key)); }

}  // namespace core
