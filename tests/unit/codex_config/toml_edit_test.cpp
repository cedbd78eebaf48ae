/*
 * Checks the line-based TOML editors and readers against exact expected text. Every edited text is
 * also parsed by a strict reader in one batched Python run, and json_subset checks that the parsed
 * document holds the expected values. An edit whose text looks right but no longer parses, or
 * parses to other values, therefore fails too.
 */
#include "codex/toml_edit.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "toml_check.hpp"

namespace {

using codex::escape_toml_string;
using core::Json;

// Whether every member of `want` is in `have` with the same value (objects compared the same way).
bool json_subset(const Json& want, const Json& have) {
    // A non-object expectation, arrays included, must equal the value exactly. Only objects are
    // matched as subsets, so extra keys the reader finds, such as unrelated tables, do not fail a
    // case.
    if (!want.is_object()) return want == have;
    if (!have.is_object()) return false;
    for (const auto& [k, v] : want.items()) {
        if (!have.contains(k) || !json_subset(v, have.at(k))) return false;
    }
    return true;
}

// One table row. The edit is any text-to-text function, so the wrappers below and library
// functions such as strip_route_keys fit the same field.
struct EditCase {
    const char* name;
    std::string before;
    std::function<std::string(std::string_view)> edit;
    std::string after;
    Json strict;  // what a strict reader must find in `after` (a subset), or null
};

// set_toml_key takes the value as raw TOML, so the quotes are part of the argument.
std::string set_model(std::string_view t) { return codex::set_toml_key(t, "model", "\"x\""); }
std::string remove_model(std::string_view t) { return codex::remove_toml_key(t, "model"); }
// An empty line list only removes the custom provider table; a non-empty one, as in put_custom,
// puts those lines in its place.
std::string drop_custom(std::string_view t) { return codex::replace_custom_provider_table(t, {}); }
std::string put_custom(std::string_view t) {
    return codex::replace_custom_provider_table(t, {"[model_providers.custom]", "name = \"n\""});
}

// The cases pin the editors' rules. A top-level key is set or removed only above the first table
// header, and a repeated key ends up once, at its first place. A new key goes above the first
// table, or becomes the first line when there is none. CRLF and lone CR become LF. Lines inside
// multi-line strings and arrays are neither keys nor headers. Every spelling of
// model_providers.custom is removed.
TEST(TomlEdit, EditsGiveExpectedFilesThatStrictReadersAccept) {
    const std::vector<EditCase> cases = {
        {"set on empty text", "", set_model, "model = \"x\"\n", Json{{"model", "x"}}},
        {"set above the first table", "[t]\na = 1\n", set_model, "model = \"x\"\n[t]\na = 1\n",
         Json{{"model", "x"}, {"t", {{"a", 1}}}}},
        {"no table and no key: new first line", "# c\na = 1\n", set_model,
         "model = \"x\"\n# c\na = 1\n", Json{{"model", "x"}, {"a", 1}}},
        {"repeated top-level key ends up once, at its first place",
         "model = \"a\"\nother = 1\nmodel = \"b\"\n[t]\n", set_model,
         "model = \"x\"\nother = 1\n[t]\n", Json{{"model", "x"}, {"other", 1}}},
        {"key only inside a table is left there", "[t]\nmodel = \"in\"\n", set_model,
         "model = \"x\"\n[t]\nmodel = \"in\"\n", Json{{"model", "x"}, {"t", {{"model", "in"}}}}},
        {"header with a trailing comment is a header", "# top\n[t] # note\nmodel = \"in\"\n",
         set_model, "# top\nmodel = \"x\"\n[t] # note\nmodel = \"in\"\n",
         Json{{"model", "x"}, {"t", {{"model", "in"}}}}},
        {"remove ignores keys below a commented header", "model = \"a\"\n[t] # note\nmodel = \"in\"\n",
         remove_model, "[t] # note\nmodel = \"in\"\n", Json{{"t", {{"model", "in"}}}}},
        {"remove model keeps the keys that start like it",
         "model = \"a\"\nmodel_provider = \"p\"\nmodel_reasoning_effort = \"high\"\n", remove_model,
         "model_provider = \"p\"\nmodel_reasoning_effort = \"high\"\n",
         Json{{"model_provider", "p"}, {"model_reasoning_effort", "high"}}},
        {"CRLF and lone CR become LF", "a = 1\r\nmodel = \"a\"\rb = 2\r\n", set_model,
         "a = 1\nmodel = \"x\"\nb = 2\n", Json{{"a", 1}, {"model", "x"}, {"b", 2}}},
        {"custom table with a commented header is removed with its keys",
         "model = \"a\"\n\n[model_providers.custom] # ours\nname = \"old\"\nbase_url = \"u\"\n\n"
         "[other]\nk = 1\n\n\n",
         drop_custom, "model = \"a\"\n\n[other]\nk = 1\n", Json{{"other", {{"k", 1}}}}},
        {"array of tables after the custom table survives",
         "[model_providers.custom]\nname = \"old\"\n[[profiles]]\nx = 1\n", drop_custom,
         "[[profiles]]\nx = 1\n", Json{{"profiles", Json::array({{{"x", 1}}})}}},
        {"custom table appended after one empty line", "[other]\nk = 1\n\n", put_custom,
         "[other]\nk = 1\n\n[model_providers.custom]\nname = \"n\"\n",
         Json{{"model_providers", {{"custom", {{"name", "n"}}}}}}},
        {"custom table on empty text", "", put_custom, "[model_providers.custom]\nname = \"n\"\n",
         Json{{"model_providers", {{"custom", {{"name", "n"}}}}}}},
        {"route keys stripped at the top level only",
         "base_url = \"u\"\nwire_api = \"chat\"\nservice_tier = \"Default\"\nmodel = \"a\"\n[t]\n"
         "base_url = \"keep\"\n",
         codex::strip_route_keys, "model = \"a\"\n[t]\nbase_url = \"keep\"\n",
         Json{{"t", {{"base_url", "keep"}}}}},
        {"a service tier other than default stays", "service_tier = \"fast\"\n",
         codex::strip_route_keys, "service_tier = \"fast\"\n", Json{{"service_tier", "fast"}}},
        {"a multi-line string's lines are neither headers nor keys",
         "s = \"\"\"\n[h]\nmodel = 1\n\"\"\"\n[t]\n", set_model,
         "s = \"\"\"\n[h]\nmodel = 1\n\"\"\"\nmodel = \"x\"\n[t]\n", Json{{"s", "[h]\nmodel = 1\n"}, {"model", "x"}}},
        {"a multi-line array is one value", "notify = [\n  \"a\",\n  [\"b\"]\n]\n", set_model,
         "model = \"x\"\nnotify = [\n  \"a\",\n  [\"b\"]\n]\n", Json{{"model", "x"}}},
        {"a multi-line value of the key goes whole", "model = '''\nold\n'''\n[t]\n", set_model,
         "model = \"x\"\n[t]\n", Json{{"model", "x"}}},
        {"a quoted key is the key", "\"model\" = \"a\"\n[t]\n", remove_model, "[t]\n", Json{{"t", Json::object()}}},
        {"other spellings of the custom provider go too",
         "[model_providers.\"custom\"]\nname = \"a\"\n[model_providers]\ncustom.x = 1\nother.y = 2\n"
         "[[model_providers.other2]]\nz = 3\n[[model_providers.custom.list]]\nw = 4\n",
         drop_custom, "[model_providers]\nother.y = 2\n[[model_providers.other2]]\nz = 3\n",
         Json{{"model_providers", {{"other", {{"y", 2}}}}}}},
        {"default model and effort go above the first table", "model = \"a\"\n[t]\n",
         codex::set_default_model, "model = \"gpt-6.1-sol\"\nmodel_reasoning_effort = \"high\"\n[t]\n",
         Json{{"model", "gpt-6.1-sol"}, {"model_reasoning_effort", "high"}}},
    };
    // All edits run before one batched strict read, so a single Python process serves every case.
    std::vector<std::string> afters;
    for (const auto& c : cases) afters.push_back(c.edit(c.before));
    const auto stricts = codex_test::read_toml_strictly_all(afters);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string& after = afters[i];
        EXPECT_EQ(after, c.after);
        const auto& strict = stricts[i];
        // ASSERT ends the whole test at the first text the reader rejects, since the subset check
        // needs a parsed document.
        ASSERT_TRUE(strict.ok) << strict.error;
        EXPECT_TRUE(json_subset(c.strict, strict.doc)) << strict.doc.dump();
    }
}

// read_toml_string returns the trimmed value of the first quoted top-level assignment of exactly
// that key. It returns "" when the value is unquoted, the key appears only inside a table, or a
// key merely starts like the name. A leading BOM, CRLF, a quoted key and a multi-line string
// before the key are all handled.
TEST(TomlEdit, ReadsQuotedTopLevelStrings) {
    struct Case {
        std::string text;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"model = \"gpt\"\n", "gpt"},
        {"model='gpt'\n", "gpt"},
        {"  model   =   \" gpt \"  # note\n", "gpt"},
        {"model = gpt\n", ""},
        {"model_provider = \"p\"\n", ""},
        {"model = \"first\"\nmodel = \"second\"\n", "first"},
        {"[t]\nmodel = \"in\"\n", ""},
        {"[t] # note\nmodel = \"in\"\n", ""},
        {"a = 1\r\nmodel = \"crlf\"\r\n", "crlf"},
        {"x = \"\"\"\n[t]\nmodel = \"in\"\n\"\"\"\nmodel = \"after\"\n", "after"},
        {"\xEF\xBB\xBFmodel = \"bom\"\n", "bom"},
        {"'model' = \"quoted\"\n", "quoted"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codex::read_toml_string(c.text, "model"), c.want) << c.text;
    }
}

// Unlike read_toml_string, find_toml_string also looks inside tables and ignores case in the key;
// it trims the value too.
TEST(TomlEdit, FindsKeyAnywhereIgnoringCase) {
    EXPECT_EQ(codex::find_toml_string("[x]\n  Base_URL = \" https://a \"\n", "base_url"), "https://a");
    // An empty value does not end the search: the later 'b' under [x] is returned.
    EXPECT_EQ(codex::find_toml_string("base_url = \"\"\n[x]\nbase_url = 'b'\n", "base_url"), "b");
    // A key that is only a prefix of the name does not match.
    EXPECT_EQ(codex::find_toml_string("[x]\nbase = \"b\"\n", "base_url"), "");
}

// Each value is escaped into both a top-level key and the custom table, and the strict read must
// give it back byte for byte.
TEST(TomlEdit, EscapedStringsReadBackUnchangedAndInjectNothing) {
    const std::vector<std::string> values = {
        "plain",
        "quote\" and back\\slash",
        "line\nbreak and\rreturn",
        "tab\there\bbell\fform",
        std::string("ctrl\x01\x1f\x7f end"),
        "中文 路线",
        "x\"\n[evil]\nk = \"v",
    };
    std::vector<std::string> texts;
    for (const auto& v : values) {
        std::string text = codex::set_toml_key("", "name", "\"" + escape_toml_string(v) + "\"");
        texts.push_back(codex::replace_custom_provider_table(
            text, {"[model_providers.custom]", "name = \"" + escape_toml_string(v) + "\""}));
    }
    const auto stricts = codex_test::read_toml_strictly_all(texts);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto& v = values[i];
        const auto& text = texts[i];
        SCOPED_TRACE(v);
        const auto& strict = stricts[i];
        ASSERT_TRUE(strict.ok) << strict.error << "\n" << text;
        EXPECT_EQ(strict.doc.at("name"), v);
        EXPECT_EQ(strict.doc.at("model_providers").at("custom").at("name"), v);
        // Only name and model_providers may be at the top level; the last value would add an
        // [evil] table if its quote or newline were written unescaped.
        EXPECT_EQ(strict.doc.size(), 2u);  // nothing injected
    }
    // Bytes that are not UTF-8 become U+FFFD, so the file stays readable.
    auto strict = codex_test::read_toml_strictly(
        "name = \"" + escape_toml_string(std::string("a\xff" "b")) + "\"\n");
    ASSERT_TRUE(strict.ok) << strict.error;
    // The expected bytes are the UTF-8 form of U+FFFD between a and b.
    EXPECT_EQ(strict.doc.at("name"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
