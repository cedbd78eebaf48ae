/*
 * Edits Codex's TOML config text without building a full TOML model. parse sets aside a byte-order
 * mark and cuts the text into lines with toml_lines. The Scanner then walks the rejoined lines and
 * tags each statement as a header, a key/value or other, with its line span and key path. The
 * editors rebuild the file by copying the original lines of each kept statement, dropping or
 * inserting lines for top-level keys and the custom provider table, so untouched statements keep
 * their comments and layout. join_lines restores line feeds, one final line feed and the
 * byte-order mark. find_toml_string alone skips the Scanner and matches raw lines.
 */
#include "codex/toml_edit.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/text.hpp"

namespace codex {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Works on ASCII only, so the bytes of multi-byte UTF-8 pass through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Encodes one code point as UTF-8, choosing the length by range. For example, U+00E9 gives 0xC0|3
// = C3, then 0x80|0x29 = A9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

using KeyPath = std::vector<std::string>;

// One statement of the file: the lines it spans (a value may go on over several lines: a
// multi-line string or array) and what it is.
struct Statement {
    enum class Kind { Other, Header, KeyValue };
    Kind kind = Kind::Other;    // Other: a blank or comment line, or a line that is not TOML
    std::size_t first = 0;      // line indexes, inclusive
    std::size_t last = 0;
    KeyPath path;               // the table of a header, the dotted key of a key/value
    std::size_t value_col = 0;  // key/value: where the value starts in its first line
};

// Reads lines as TOML statements. Strings, arrays and inline tables are followed across lines,
// so a line inside a multi-line value is never taken for a header or a key. What does not read
// as TOML becomes one Other statement per line.
class Scanner {
public:
    // Rejoins the lines with a line feed after each one, including the last, and records each
    // line's starting offset. This means every statement ends at a line feed and its positions can
    // be mapped back to line indexes.
    explicit Scanner(const std::vector<std::string>& lines) {
        for (const auto& line : lines) {
            starts_.push_back(text_.size());
            text_ += line;
            text_ += '\n';
        }
    }

    // Each pass reads one statement starting at `i_`. A failed read rewinds to its start and takes
    // only that line as Other, so one unreadable line cannot swallow the lines after it.
    std::vector<Statement> statements() {
        std::vector<Statement> out;
        while (i_ < text_.size()) {
            const std::size_t start = i_;
            Statement st = statement();
            if (st.kind == Statement::Kind::Other) {
                i_ = start;
                skip_to_eol();
            }
            // At this point `i_` sits on the statement's closing line feed, so line_of gives its
            // last line.
            st.first = line_of(start);
            st.last = line_of(i_);
            // value_col was an offset into the joined text; subtracting the line start makes it a
            // column in the first line.
            if (st.kind == Statement::Kind::KeyValue) st.value_col -= starts_[st.first];
            ++i_;  // the line feed that ends it
            out.push_back(std::move(st));
        }
        return out;
    }

private:
    std::string text_;
    std::vector<std::size_t> starts_;
    std::size_t i_ = 0;

    std::size_t line_of(std::size_t pos) const {
        auto it = std::upper_bound(starts_.begin(), starts_.end(), pos);
        return static_cast<std::size_t>(it - starts_.begin()) - 1;
    }
    // Past the end this gives '\0', which the loops below treat as the end of text.
    char peek(std::size_t k = 0) const { return i_ + k < text_.size() ? text_[i_ + k] : '\0'; }
    bool starts(std::string_view s) const { return std::string_view(text_).substr(i_, s.size()) == s; }
    void skip_ws() {
        while (peek() == ' ' || peek() == '\t') ++i_;
    }
    void skip_to_eol() {
        while (i_ < text_.size() && text_[i_] != '\n') ++i_;
    }
    // White space, line feeds and comments, as they may stand between the values of an array.
    void skip_ws_lines() {
        for (;;) {
            skip_ws();
            if (peek() == '\n') {
                ++i_;
            } else if (peek() == '#') {
                skip_to_eol();
            } else {
                return;
            }
        }
    }
    // The rest of a statement's line: white space and an optional comment.
    bool line_end() {
        // Returns true only when nothing but blanks and a comment follow. Any other trailing text
        // makes the whole statement Other.
        skip_ws();
        if (peek() == '#') skip_to_eol();
        return peek() == '\n';
    }

    // Any mismatch returns a default statement, which is Other, and statements() rewinds `i_`. A
    // [[...]] array-of-tables header is a Header with the same path a plain [...] header would
    // have.
    Statement statement() {
        Statement st;
        skip_ws();
        if (peek() == '\n' || peek() == '#') return st;
        if (peek() == '[') {
            const bool array = peek(1) == '[';
            i_ += array ? 2 : 1;
            skip_ws();
            if (!dotted_key(st.path)) return {};
            skip_ws();
            if (!starts(array ? "]]" : "]")) return {};
            i_ += array ? 2 : 1;
            if (!line_end()) return {};
            st.kind = Statement::Kind::Header;
            return st;
        }
        if (!dotted_key(st.path)) return {};
        skip_ws();
        if (peek() != '=') return {};
        ++i_;
        skip_ws();
        // This is still an offset into the joined text; statements() turns it into a column.
        st.value_col = i_;
        if (!value() || !line_end()) return {};
        st.kind = Statement::Kind::KeyValue;
        return st;
    }

    static bool bare_key_char(char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    }

    // One part of a key: bare, "basic" (escapes decoded) or 'literal'.
    bool key_part(std::string& out) {
        out.clear();
        const char quote = peek();
        if (quote == '"' || quote == '\'') {
            ++i_;
            while (peek() != quote) {
                const char c = peek();
                // A quoted key may not run past its line; an unclosed one fails the statement.
                if (c == '\n' || c == '\0') return false;
                if (quote == '"' && c == '\\') {
                    if (!escape(out)) return false;
                    continue;
                }
                out += c;
                ++i_;
            }
            ++i_;
            return true;
        }
        while (bare_key_char(peek())) out += text_[i_++];
        return !out.empty();
    }

    // The escape of a basic string that starts at `i_` (the backslash), decoded into `out`.
    bool escape(std::string& out) {
        ++i_;
        const char c = peek();
        ++i_;
        switch (c) {
            case 'b': out += '\b'; return true;
            case 't': out += '\t'; return true;
            case 'n': out += '\n'; return true;
            case 'f': out += '\f'; return true;
            case 'r': out += '\r'; return true;
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case 'u':
            case 'U': {
                std::uint32_t cp = 0;
                for (int k = c == 'u' ? 4 : 8; k > 0; --k) {
                    const char h = peek();
                    ++i_;
                    cp <<= 4;
                    if (h >= '0' && h <= '9') {
                        cp |= static_cast<std::uint32_t>(h - '0');
                    } else if (h >= 'a' && h <= 'f') {
                        cp |= static_cast<std::uint32_t>(h - 'a' + 10);
                    } else if (h >= 'A' && h <= 'F') {
                        cp |= static_cast<std::uint32_t>(h - 'A' + 10);
                    } else {
                        return false;
                    }
                }
                append_utf8(out, cp);
                return true;
            }
            // Escapes outside this list fail the key, so the line becomes Other.
            default:
                return false;
        }
    }

    // Reads parts joined by dots, with blanks allowed around each dot, so "a . b" gives {"a",
    // "b"}. When no dot follows, `i_` goes back to before the blanks so the caller can skip them
    // itself.
    bool dotted_key(KeyPath& path) {
        std::string part;
        if (!key_part(part)) return false;
        path.push_back(part);
        for (;;) {
            const std::size_t at = i_;
            skip_ws();
            if (peek() != '.') {
                i_ = at;
                return true;
            }
            ++i_;
            skip_ws();
            if (!key_part(part)) return false;
            path.push_back(part);
        }
    }

    // Moves past one value; false when there is none here.
    bool value() {
        // Triple quotes are checked before single ones, so """ is not read as an empty string
        // followed by a quote.
        if (starts("\"\"\"")) return multi_line_string('"');
        if (starts("'''")) return multi_line_string('\'');
        const char quote = peek();
        if (quote == '"' || quote == '\'') {
            ++i_;
            while (peek() != quote) {
                if (peek() == '\n' || peek() == '\0') return false;
                // In a basic string a backslash skips the character after it, so \" does not close
                // the string; literal strings have no escapes.
                i_ += quote == '"' && peek() == '\\' ? 2 : 1;
            }
            ++i_;
            return true;
        }
        // Arrays and inline tables are read recursively. skip_ws_lines lets them span lines and
        // hold comments, and a comma right before the closing bracket or brace is accepted.
        if (peek() == '[' || peek() == '{') {
            const bool array = peek() == '[';
            const char close = array ? ']' : '}';
            ++i_;
            for (;;) {
                skip_ws_lines();
                if (peek() == close) break;
                if (!array) {
                    KeyPath inner;
                    if (!dotted_key(inner)) return false;
                    skip_ws();
                    if (peek() != '=') return false;
                    ++i_;
                    skip_ws();
                }
                if (!value()) return false;
                skip_ws_lines();
                if (peek() == ',') {
                    ++i_;
                } else if (peek() != close) {
                    return false;
                }
            }
            ++i_;
            return true;
        }
        // A number, a boolean or a date (which may hold one blank): up to what ends a value.
        const std::size_t begin = i_;
        while (i_ < text_.size() && std::string_view("\n,]}#").find(text_[i_]) == std::string_view::npos) ++i_;
        while (i_ > begin && (text_[i_ - 1] == ' ' || text_[i_ - 1] == '\t')) --i_;
        // Any non-empty run up to a line feed, comma, bracket, brace or '#' counts as a value,
        // with trailing blanks removed.
        return i_ > begin;
    }

    // A string in three quotes; up to two more quotes right before the closing three belong to it.
    bool multi_line_string(char quote) {
        const std::string close(3, quote);
        i_ += 3;
        while (i_ < text_.size()) {
            // A backslash in a basic multi-line string skips the next character, so an escaped
            // quote cannot close it. If the text ends without a close, the result is false: the
            // opening line becomes Other, and the lines after it are scanned again as statements.
            if (quote == '"' && peek() == '\\') {
                i_ += 2;
                continue;
            }
            if (starts(close)) {
                i_ += 3;
                // With four closing quotes, as in """a"""", the first one belongs to the content,
                // which is then a".
                for (int extra = 0; extra < 2 && peek() == quote; ++extra) ++i_;
                return true;
            }
            ++i_;
        }
        return false;
    }
};

// The text as lines and statements, a leading byte-order mark kept apart.
struct Parsed {
    // Holds either the three mark bytes or nothing; join_lines puts it back in front.
    std::string bom;
    std::vector<std::string> lines;
    std::vector<Statement> statements;
};

Parsed parse(std::string_view text) {
    Parsed p;
    // A mark is only recognized at the very start; it is removed before splitting so the first key
    // is not read with it.
    if (text.substr(0, kBom.size()) == kBom) {
        p.bom = kBom;
        text.remove_prefix(kBom.size());
    }
    p.lines = toml_lines(text);
    p.statements = Scanner(p.lines).statements();
    return p;
}

// Only a single-part key matches, so a dotted key such as model.x never counts as "model".
bool is_key(const Statement& st, std::string_view key) {
    return st.kind == Statement::Kind::KeyValue && st.path.size() == 1 && st.path[0] == key;
}

// Copies the statement's lines exactly as written, so comments and spacing survive the edit.
void append_lines(const Parsed& p, const Statement& st, std::vector<std::string>& out) {
    for (std::size_t l = st.first; l <= st.last && l < p.lines.size(); ++l) out.push_back(p.lines[l]);
}

// Whether `line` starts (after optional white space) with `key` followed by optional white
// space and "="; `rest` then holds what follows the "=".
bool match_key(std::string_view line, std::string_view key, bool ignore_case, std::string_view* rest) {
    std::size_t i = 0;
    while (i < line.size() && is_space(line[i])) ++i;
    // `i` never exceeds the size here, so the subtraction cannot wrap.
    if (line.size() - i < key.size()) return false;
    for (std::size_t k = 0; k < key.size(); ++k) {
        char a = line[i + k], b = key[k];
        if (ignore_case ? ascii_lower(a) != ascii_lower(b) : a != b) return false;
    }
    i += key.size();
    while (i < line.size() && is_space(line[i])) ++i;
    if (i >= line.size() || line[i] != '=') return false;
    *rest = line.substr(i + 1);
    return true;
}

// The quoted string at the start of `rest` (after optional white space): the text between
// matching quotes with no quote character inside.
std::optional<std::string_view> quoted_value(std::string_view rest) {
    std::size_t i = 0;
    while (i < rest.size() && is_space(rest[i])) ++i;
    if (i >= rest.size() || (rest[i] != '"' && rest[i] != '\'')) return std::nullopt;
    const char quote = rest[i];
    std::size_t j = i + 1;
    while (j < rest.size() && rest[j] != '"' && rest[j] != '\'') ++j;
    if (j >= rest.size() || rest[j] != quote) return std::nullopt;
    return rest.substr(i + 1, j - i - 1);
}

// Lines {"a", "", ""} join to "a\n\n", lose their trailing line feeds to become "a", and then get
// one line feed, giving "a\n". An empty list gives just the mark and "\n".
std::string join_lines(const std::string& bom, const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return bom + out + '\n';
}

}  // namespace

// Splits at LF, CR or CRLF, with a CRLF pair counting once. A final line without a line feed is
// kept, but a final line feed adds no empty line. For example, "a\r\nb" gives {"a", "b"} and
// "a\n\n" gives {"a", ""}.
std::vector<std::string> toml_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::string cur;
    bool open = false;  // whether `cur` holds a line that has not ended yet
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            lines.push_back(std::move(cur));
            cur.clear();
            open = false;
        } else {
            cur += c;
            open = true;
        }
    }
    if (open) lines.push_back(std::move(cur));
    return lines;
}

// Looks only at top-level keys before the first header and skips values that span lines. The first
// single-line quoted value wins and is returned trimmed; if none is found the result is empty.
std::string read_toml_string(std::string_view text, std::string_view key) {
    const Parsed p = parse(text);
    for (const auto& st : p.statements) {
        if (st.kind == Statement::Kind::Header) break;
        if (!is_key(st, key) || st.first != st.last) continue;
        if (auto v = quoted_value(std::string_view(p.lines[st.first]).substr(st.value_col))) {
            return std::string(trim(*v));
        }
    }
    return {};
}

// Looks at every raw line, tables included, and matches the key without regard to ASCII case. The
// first non-empty quoted value wins, so `Model = "x"` inside any table answers for "model".
std::string find_toml_string(std::string_view text, std::string_view key) {
    for (const auto& line : toml_lines(text)) {
        std::string_view rest;
        if (!match_key(line, key, true, &rest)) continue;
        auto v = quoted_value(rest);
        if (v && !v->empty()) return std::string(trim(*v));
    }
    return {};
}

std::string set_toml_key(std::string_view text, std::string_view key, std::string_view value) {
    // The value is written exactly as given, so a string value must arrive already quoted and
    // escaped.
    const std::string new_line = std::string(key) + " = " + std::string(value);
    const Parsed p = parse(text);
    std::vector<std::string> out;
    bool placed = false;
    bool in_table = false;
    for (const auto& st : p.statements) {
        // The first header ends the top level. If the key has not been placed yet, the new line
        // goes just before that header, so "a = 1\n[t]\nkey = 2" gains "key = ..." above [t] and
        // the table's key stays.
        if (!in_table && st.kind == Statement::Kind::Header) {
            in_table = true;
            if (!placed) {
                out.push_back(new_line);
                placed = true;
            }
        }
        // The first top-level occurrence is replaced in place, and any later top-level duplicates
        // are dropped.
        if (!in_table && is_key(st, key)) {
            if (!placed) {
                out.push_back(new_line);
                placed = true;
            }
            continue;
        }
        append_lines(p, st, out);
    }
    // When the file has neither a header nor the key, the line goes first.
    if (!placed) out.insert(out.begin(), new_line);
    return join_lines(p.bom, out);
}

// Drops every top-level statement with the key, with all of its lines; the same key inside tables
// is kept.
std::string remove_toml_key(std::string_view text, std::string_view key) {
    const Parsed p = parse(text);
    std::vector<std::string> out;
    bool in_table = false;
    for (const auto& st : p.statements) {
        if (st.kind == Statement::Kind::Header) in_table = true;
        if (!in_table && is_key(st, key)) continue;
        append_lines(p, st, out);
    }
    return join_lines(p.bom, out);
}

std::string replace_custom_provider_table(std::string_view text, const std::vector<std::string>& lines) {
    // Every spelling of the table goes: [model_providers.custom] with its keys quoted or not, an
    // array of such tables, the tables below it, and keys that reach into it with dots or hold it
    // as an inline table.
    static const KeyPath kCustom = {"model_providers", "custom"};
    // True for the path model_providers.custom itself and for any path below it.
    auto within = [](const KeyPath& path) {
        return path.size() >= kCustom.size() && std::equal(kCustom.begin(), kCustom.end(), path.begin());
    };
    const Parsed p = parse(text);
    std::vector<std::string> out;
    KeyPath table;
    bool skipping = false;
    for (const auto& st : p.statements) {
        if (st.kind == Statement::Kind::Header) {
            table = st.path;
            // Each header switches skipping on or off, so everything from a custom table up to the
            // next unrelated header is dropped.
            skipping = within(table);
        }
        if (skipping) continue;
        if (st.kind == Statement::Kind::KeyValue) {
            // For example, under [model_providers] the key custom.base_url makes the full path
            // model_providers.custom.base_url, and the statement is dropped.
            KeyPath full = table;
            full.insert(full.end(), st.path.begin(), st.path.end());
            if (within(full)) continue;
        }
        append_lines(p, st, out);
    }
    while (!out.empty() && trim(out.back()).empty()) out.pop_back();
    if (!lines.empty()) {
        // One blank line is added only when other content precedes the new table. An empty `lines`
        // only removes the table.
        if (!out.empty()) out.emplace_back();
        out.insert(out.end(), lines.begin(), lines.end());
    }
    return join_lines(p.bom, out);
}

std::string escape_toml_string(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string valid = core::utf8_valid(text);
    std::string out;
    out.reserve(valid.size());
    for (char ch : valid) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

// Removes the top-level base_url and wire_api, and removes service_tier only when its top-level
// value is "default" in any ASCII case.
std::string strip_route_keys(std::string_view text) {
    std::string t = remove_toml_key(text, "base_url");
    t = remove_toml_key(t, "wire_api");
    std::string tier = read_toml_string(t, "service_tier");
    for (char& c : tier) c = ascii_lower(c);
    if (tier == "default") t = remove_toml_key(t, "service_tier");
    return t;
}

// Two passes of set_toml_key; each key replaces its top-level entry or, if it has none, goes
// before the first header.
std::string set_default_model(std::string_view text) {
    std::string t = set_toml_key(text, "model", kDefaultModelToml);
    return set_toml_key(t, "model_reasoning_effort", kDefaultEffortToml);
}

}  // namespace codex
