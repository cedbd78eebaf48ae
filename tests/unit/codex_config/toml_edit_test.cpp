#include "codex/toml_edit.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "toml_check.hpp"

namespace {

using codex::escape_toml_string;
using core::Json;

// Whether every member of `want` is in `have` with the same value (objects compared the same way).
bool json_subset(const Json& want, const Json& have) {
    if (!want.is_object()) return want == have;
    if (!have.is_object()) return false;
    for (const auto& [k, v] : want.items()) {
        if (!have.contains(k) || !json_subset(v, have.at(k))) return false;
    }
    return true;
}

struct EditCase {
    const char* name;
    std::string before;
    std::function<std::string(std::string_view)> edit;
    std::string after;
    Json strict;  // what a strict reader must find in `after` (a subset), or null
};

std::string set_model(std::string_view t) { return codex::set_toml_key(t, "model", "\"x\""); }
std::string remove_model(std::string_view t) { return codex::remove_toml_key(t, "model"); }
std::string drop_custom(std::string_view t) { return codex::replace_custom_provider_table(t, {}); }
std::string put_custom(std::string_view t) {
    return codex::replace_custom_provider_table(t, {"[model_providers.custom]", "name = \"n\""});
}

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
        {"default model and effort go above the first table", "model = \"a\"\n[t]\n",
         codex::set_default_model, "model = \"gpt-6.1-sol\"\nmodel_reasoning_effort = \"high\"\n[t]\n",
         Json{{"model", "gpt-6.1-sol"}, {"model_reasoning_effort", "high"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string after = c.edit(c.before);
        EXPECT_EQ(after, c.after);
        auto strict = codex_test::read_toml_strictly(after);
        ASSERT_TRUE(strict.ok) << strict.error;
        EXPECT_TRUE(json_subset(c.strict, strict.doc)) << strict.doc.dump();
    }
}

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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codex::read_toml_string(c.text, "model"), c.want) << c.text;
    }
}

TEST(TomlEdit, FindsKeyAnywhereIgnoringCase) {
    EXPECT_EQ(codex::find_toml_string("[x]\n  Base_URL = \" https://a \"\n", "base_url"), "https://a");
    EXPECT_EQ(codex::find_toml_string("base_url = \"\"\n[x]\nbase_url = 'b'\n", "base_url"), "b");
    EXPECT_EQ(codex::find_toml_string("[x]\nbase = \"b\"\n", "base_url"), "");
}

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
    for (const auto& v : values) {
        SCOPED_TRACE(v);
        std::string text = codex::set_toml_key("", "name", "\"" + escape_toml_string(v) + "\"");
        text = codex::replace_custom_provider_table(
            text, {"[model_providers.custom]", "name = \"" + escape_toml_string(v) + "\""});
        auto strict = codex_test::read_toml_strictly(text);
        ASSERT_TRUE(strict.ok) << strict.error << "\n" << text;
        EXPECT_EQ(strict.doc.at("name"), v);
        EXPECT_EQ(strict.doc.at("model_providers").at("custom").at("name"), v);
        EXPECT_EQ(strict.doc.size(), 2u);  // nothing injected
    }
    // Bytes that are not UTF-8 become U+FFFD, so the file stays readable.
    auto strict = codex_test::read_toml_strictly(
        "name = \"" + escape_toml_string(std::string("a\xff" "b")) + "\"\n");
    ASSERT_TRUE(strict.ok) << strict.error;
    EXPECT_EQ(strict.doc.at("name"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
