// Rules of the code base that no compiler enforces, checked on the program's own sources (src/
// and tarnwick/): JSON text is parsed only by the one bounded reader (core::read_json, whose
// nesting limit keeps hostile documents from overflowing the stack), and RE2 is the only
// regular-expression library (std::regex recurses per character and crashes on long input).
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Replaces `text` by blanks, keeping its line breaks so that line numbers hold.
void blank(std::string& out, std::string_view text) {
    for (char c : text) out += c == '\n' ? '\n' : ' ';
}

// The code of a C++ source: comments blanked, the contents of string and character literals
// blanked (their quotes stay), so that only code is matched.
std::string code_only(std::string_view src) {
    std::string out;
    out.reserve(src.size());
    std::size_t i = 0;
    const std::size_t n = src.size();
    while (i < n) {
        const char c = src[i];
        if (c == '/' && i + 1 < n && src[i + 1] == '/') {
            std::size_t end = src.find('\n', i);
            if (end == std::string_view::npos) end = n;
            blank(out, src.substr(i, end - i));
            i = end;
        } else if (c == '/' && i + 1 < n && src[i + 1] == '*') {
            std::size_t end = src.find("*/", i + 2);
            end = end == std::string_view::npos ? n : end + 2;
            blank(out, src.substr(i, end - i));
            i = end;
        } else if (c == 'R' && i + 1 < n && src[i + 1] == '"') {
            // A raw string: R"delim( ... )delim" (a prefix such as u8 has been copied already).
            const std::size_t open = src.find('(', i + 2);
            const std::string close = ")" + std::string(src.substr(i + 2, open - (i + 2))) + "\"";
            std::size_t end = open == std::string_view::npos ? n : src.find(close, open);
            end = end == std::string_view::npos ? n : end + close.size();
            out += "R\"";
            blank(out, src.substr(i + 2, end - i - 3));
            out += '"';
            i = end;
        } else if (c == '"' || (c == '\'' && !(i > 0 && ident_char(src[i - 1]) && [&] {
                                   // A digit separator (1'500'000): the token began with a digit.
                                   std::size_t b = i;
                                   while (b > 0 && (ident_char(src[b - 1]) || src[b - 1] == '\'')) --b;
                                   return src[b] >= '0' && src[b] <= '9';
                               }()))) {
            std::size_t j = i + 1;
            while (j < n && src[j] != c && src[j] != '\n') j += src[j] == '\\' ? 2 : 1;
            j = std::min(j, n);
            out += c;
            blank(out, src.substr(i + 1, j - i - 1));
            if (j < n && src[j] == c) out += c;
            i = j < n && src[j] == c ? j + 1 : j;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

std::size_t line_of(std::string_view text, std::size_t offset) {
    return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

// Every match of `pattern` in `code`: where it starts, and its first group (if it has one).
std::vector<std::pair<std::size_t, std::string>> matches(std::string_view code, const RE2& pattern) {
    std::vector<std::pair<std::size_t, std::string>> out;
    const re2::StringPiece text(code.data(), code.size());
    re2::StringPiece found[2];
    const int wanted = pattern.NumberOfCapturingGroups() > 0 ? 2 : 1;
    std::size_t pos = 0;
    while (pos <= text.size() && pattern.Match(text, pos, text.size(), RE2::UNANCHORED, found, wanted)) {
        const auto at = static_cast<std::size_t>(found[0].data() - text.data());
        out.emplace_back(at, wanted > 1 && found[1].data() ? std::string(found[1]) : std::string());
        pos = at + std::max<std::size_t>(found[0].size(), 1);
    }
    return out;
}

// The places in one source where JSON text is parsed by anything but the one reader: each as
// "line: what".
std::vector<std::string> json_parses(std::string_view source) {
    const std::string code = code_only(source);
    std::vector<std::string> found;
    auto report = [&](std::size_t at, const std::string& what) {
        found.push_back(std::to_string(line_of(code, at)) + ": " + what);
    };
    // A static parse of any type (Json::parse, nlohmann::json::parse, basic_json<>::parse, an
    // alias's), or one called on a value; toml::parse reads TOML.
    static const RE2 qualified(R"((\w*)\s*::\s*parse\s*\()");
    for (const auto& [at, qualifier] : matches(code, qualified))
        if (qualifier != "toml") report(at, "::parse(");
    static const RE2 member(R"((?:\.|->)\s*parse\s*\()");
    for (const auto& m : matches(code, member)) report(m.first, ".parse(");
    // The binary formats, the SAX interface and the validating pass parse text too.
    static const RE2 other(R"((\b(?:from_cbor|from_msgpack|from_bson|from_ubjson|from_bjdata|sax_parse)\b|(?i:json)\w*\s*(?:<\s*>)?\s*::\s*accept\s*\())");
    for (const auto& [at, what] : matches(code, other)) report(at, what);
    // The literal "{...}"_json.
    static const RE2 literal(R"("\s*_json\b)");
    for (const auto& m : matches(code, literal)) report(m.first, "_json literal");
    // A stream read into a JSON value: `in >> value` where the file declares `value` as JSON.
    static const RE2 declared(
        R"(\b(?:Json|json|ordered_json|SmokeJson|basic_json\s*<[^;>]*>)\s*(?:const\s*)?[&*]?\s*(\w+)\s*[;={(,)])");
    static const RE2 assigned(R"(\bauto\s*&?\s*(\w+)\s*=[^;]*\b(?:Json|json|ordered_json)\b)");
    std::set<std::string> names;
    for (const auto& m : matches(code, declared)) names.insert(m.second);
    for (const auto& m : matches(code, assigned)) names.insert(m.second);
    static const RE2 extraction(R"(>>\s*\*?\s*(\w+))");
    for (const auto& [at, name] : matches(code, extraction))
        if (names.count(name)) report(at, ">> " + name);
    return found;
}

// The places in one source that use a regular-expression library other than RE2.
std::vector<std::string> other_regex(std::string_view source) {
    std::vector<std::string> found;
    // Included headers, read from the lines themselves (a quoted name is a literal to code_only).
    static const RE2 include(R"((?m)^\s*#\s*include\s*[<"]((?:regex|regex\.h|boost/regex|boost/xpressive|pcre|tre/)[^>"]*)[>"])");
    for (const auto& [at, header] : matches(source, include))
        found.push_back(std::to_string(line_of(source, at)) + ": #include " + header);
    const std::string code = code_only(source);
    static const RE2 use(
        R"((\bstd\s*::\s*(?:w?regex|basic_regex|regex_search|regex_match|regex_replace|w?sregex_iterator|w?smatch|w?cmatch)\b|\bboost\s*::\s*(?:regex|xpressive)\b|\bregcomp\s*\(|\bpcre2?_\w+\s*\())");
    for (const auto& [at, what] : matches(code, use)) found.push_back(std::to_string(line_of(code, at)) + ": " + what);
    return found;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every C++ source and header of the program (embedded scripts are raw strings in .inc files).
std::vector<fs::path> program_sources() {
    std::vector<fs::path> out;
    const fs::path root = MORVEL_SOURCE_DIR;
    for (const char* top : {"src", "tarnwick"}) {
        for (const auto& e : fs::recursive_directory_iterator(root / top)) {
            if (!e.is_regular_file()) continue;
            const std::string ext = e.path().extension().string();
            if (ext == ".cpp" || ext == ".cc" || ext == ".hpp" || ext == ".h" || ext == ".ipp" || ext == ".inc")
                out.push_back(e.path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += "  " + l + "\n";
    return out;
}

TEST(SourceRules, TheCheckersFindEveryFormAndNothingElse) {
    struct Case {
        const char* code;
        std::size_t json;
        std::size_t regex;
    };
    const Case cases[] = {
        {"Json j = Json::parse(text, nullptr, false);", 1, 0},
        {"auto j = nlohmann::json::parse(data);", 1, 0},
        {"auto j = core::Json::parse(b.begin(), b.end(), cb, false);", 1, 0},
        {"auto j = nlohmann::basic_json<>::parse(t);", 1, 0},
        {"auto j = decltype(v)::parse(t);", 1, 0},
        {"Json e; auto j = e.parse(t);", 1, 0},
        {"auto v = Json::from_cbor(bytes); auto w = nlohmann::json::from_msgpack(bytes);", 2, 0},
        {"bool ok = nlohmann::ordered_json::accept(text);", 1, 0},
        {"auto v = R\"({\"a\":1})\"_json;", 1, 0},
        {"core::Json value;\nstd::cin >> value;", 1, 0},
        {"auto doc = core::Json::object();\nin >> doc;", 1, 0},
        {"constexpr std::uint64_t kMax = 1'500'000'000; Json j = Json::parse(t);", 1, 0},
        {"#include <regex>\nconst std::regex link(\"x+\");\nstd::smatch m;", 0, 3},
        {"#include <boost/regex.hpp>", 0, 1},
        {"regex_t r; regcomp(&r, \"a\", 0);", 0, 1},
        // Not parses of JSON text, or not code.
        {"auto table = toml::parse(text);", 0, 0},
        {"auto v = core::read_json(text);", 0, 0},
        {"// Json::parse would recurse\n/* std::regex too */", 0, 0},
        {"const char* s = \"Json::parse( std::regex \\\" x\";", 0, 0},
        {"const char* s = R\"JS(JSON.parse(x); std::regex; 'it''s')JS\"; Json::object();", 0, 0},
        {"char q = '\"'; int n; in >> n;", 0, 0},
        {"RE2 link(\"a+\"); RE2::PartialMatch(body, link, &m);", 0, 0},
        {"g_autoptr(GUri) parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, &err);", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(json_parses(c.code).size(), c.json) << joined(json_parses(c.code));
        EXPECT_EQ(other_regex(c.code).size(), c.regex) << joined(other_regex(c.code));
    }
}

TEST(SourceRules, JsonTextIsParsedOnlyByTheBoundedReader) {
    const fs::path reader = fs::path(MORVEL_SOURCE_DIR) / "src/core/json.cpp";
    std::vector<std::string> found;
    std::size_t files = 0;
    for (const auto& file : program_sources()) {
        ++files;
        if (file == reader) continue;
        for (const auto& at : json_parses(read_all(file)))
            found.push_back(fs::relative(file, MORVEL_SOURCE_DIR).string() + ":" + at);
    }
    EXPECT_GT(files, 100u) << "the source tree was not found at " << MORVEL_SOURCE_DIR;
    EXPECT_TRUE(found.empty()) << "parse JSON text with core::read_json (src/core/json.hpp) instead:\n" << joined(found);
}

TEST(SourceRules, Re2IsTheOnlyRegularExpressionLibrary) {
    std::vector<std::string> found;
    for (const auto& file : program_sources())
        for (const auto& at : other_regex(read_all(file)))
            found.push_back(fs::relative(file, MORVEL_SOURCE_DIR).string() + ":" + at);
    EXPECT_TRUE(found.empty()) << "use RE2 instead:\n" << joined(found);
}

}  // namespace
