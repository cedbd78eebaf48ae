#include "codex/toml_edit.hpp"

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

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The name between the outer brackets of a table header ("x" for "[x]", "[x]" for "[[x]]"),
// or nothing when the line is no header.
std::optional<std::string_view> header_name(std::string_view line) {
    std::string_view t = trim(line);
    if (t.empty() || t.front() != '[') return std::nullopt;
    // Find the closing bracket outside quoted key parts; a comment may follow it.
    const bool array = t.size() > 1 && t[1] == '[';
    std::size_t i = array ? 2 : 1;
    std::optional<std::size_t> close;
    while (i < t.size()) {
        char c = t[i];
        if (c == '"' || c == '\'') {
            std::size_t j = i + 1;
            while (j < t.size() && t[j] != c) j += (c == '"' && t[j] == '\\') ? 2 : 1;
            if (j >= t.size()) break;
            i = j + 1;
            continue;
        }
        if (c == '#') break;
        if (c == ']') {
            if (!array) {
                close = i;
            } else if (i + 1 < t.size() && t[i + 1] == ']') {
                close = i + 1;
            }
            break;
        }
        ++i;
    }
    if (close) {
        std::string_view rest = trim(t.substr(*close + 1));
        if (rest.empty() || rest.front() == '#') return t.substr(1, *close - 1);
    }
    // Anything else that starts with "[" and ends with "]" also counts as a header.
    if (t.size() >= 2 && t.back() == ']') return t.substr(1, t.size() - 2);
    return std::nullopt;
}

// Whether `line` starts (after optional white space) with `key` followed by optional white
// space and "="; `rest` then holds what follows the "=".
bool match_key(std::string_view line, std::string_view key, bool ignore_case,
               std::string_view* rest = nullptr) {
    std::size_t i = 0;
    while (i < line.size() && is_space(line[i])) ++i;
    if (line.size() - i < key.size()) return false;
    for (std::size_t k = 0; k < key.size(); ++k) {
        char a = line[i + k], b = key[k];
        if (ignore_case ? ascii_lower(a) != ascii_lower(b) : a != b) return false;
    }
    i += key.size();
    while (i < line.size() && is_space(line[i])) ++i;
    if (i >= line.size() || line[i] != '=') return false;
    if (rest) *rest = line.substr(i + 1);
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

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    out += '\n';
    return out;
}

}  // namespace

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

bool is_toml_table_header(std::string_view line) { return header_name(line).has_value(); }

std::string read_toml_string(std::string_view text, std::string_view key) {
    for (const auto& line : toml_lines(text)) {
        if (is_toml_table_header(line)) break;
        std::string_view rest;
        if (!match_key(line, key, false, &rest)) continue;
        if (auto v = quoted_value(rest)) return std::string(trim(*v));
    }
    return {};
}

std::string find_toml_string(std::string_view text, std::string_view key) {
    for (const auto& line : toml_lines(text)) {
        std::string_view rest;
        if (!match_key(line, key, true, &rest)) continue;
        auto v = quoted_value(rest);
        if (v && !v->empty()) return std::string(trim(*v));
    }
    return {};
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

std::string set_toml_key(std::string_view text, std::string_view key, std::string_view value) {
    std::string new_line = std::string(key) + " = " + std::string(value);
    std::vector<std::string> out;
    bool placed = false;
    bool in_table = false;
    for (auto& line : toml_lines(text)) {
        if (!in_table && is_toml_table_header(line)) {
            in_table = true;
            if (!placed) {
                out.push_back(new_line);
                placed = true;
            }
        }
        if (!in_table && match_key(line, key, false)) {
            if (!placed) {
                out.push_back(new_line);
                placed = true;
            }
            continue;
        }
        out.push_back(std::move(line));
    }
    if (!placed) out.insert(out.begin(), new_line);
    return join_lines(out);
}

std::string remove_toml_key(std::string_view text, std::string_view key) {
    std::vector<std::string> out;
    bool in_table = false;
    for (auto& line : toml_lines(text)) {
        if (!in_table && is_toml_table_header(line)) in_table = true;
        if (!in_table && match_key(line, key, false)) continue;
        out.push_back(std::move(line));
    }
    return join_lines(out);
}

std::string replace_custom_provider_table(std::string_view text,
                                          const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    bool skipping = false;
    for (auto& line : toml_lines(text)) {
        if (auto name = header_name(line)) skipping = trim(*name) == "model_providers.custom";
        if (!skipping) out.push_back(std::move(line));
    }
    while (!out.empty() && trim(out.back()).empty()) out.pop_back();
    if (!lines.empty()) {
        if (!out.empty()) out.emplace_back();
        out.insert(out.end(), lines.begin(), lines.end());
    }
    return join_lines(out);
}

std::string strip_route_keys(std::string_view text) {
    std::string t = remove_toml_key(text, "base_url");
    t = remove_toml_key(t, "wire_api");
    std::string tier = read_toml_string(t, "service_tier");
    for (char& c : tier) c = ascii_lower(c);
    if (tier == "default") t = remove_toml_key(t, "service_tier");
    return t;
}

std::string set_default_model(std::string_view text) {
    std::string t = set_toml_key(text, "model", "\"gpt-6.1-sol\"");
    return set_toml_key(t, "model_reasoning_effort", "\"high\"");
}

}  // namespace codex
