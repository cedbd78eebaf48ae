// Real-world shapes of Codex's config.toml through API mode and official mode. Every written
// result is read by a strict TOML reader (Python's tomllib, one process for the whole table) and
// compared key by key with the input: only the keys this program owns may change. What cannot be
// edited safely is refused and the files stay byte for byte.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "codex/codex_files.hpp"
#include "codex/model_catalog.hpp"
#include "codex/vault.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "sample_route.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using core::Json;
using testsupport::read_file;
using testsupport::write_file;

// Every home gets this compact ChatGPT login, and refused shapes must leave it byte for byte.
const std::string kChatgptAuthJson = R"({"auth_mode":"chatgpt","tokens":{"id_token":"t"}})";

using codex_test::sample_route;

// One config.toml text to run through both modes.
struct Shape {
    const char* name;
    std::string config;
    bool refused;  // both modes refuse it and leave the files as they were
};

// A function-local static built on first call and alive until the program ends, so the test can
// keep pointers to its entries in written.
const std::vector<Shape>& shapes() {
    // The shapes cover several hard cases. Text inside multi-line strings may only look like a
    // header or key, and the custom provider appears in each TOML spelling: inline table, dotted
    // keys, quoted header, array of tables, sub-table. Owned keys appear as multi-line values,
    // alongside byte-order marks, CRLF ends and unusual value kinds. The empty text means no
    // config.toml is written at all.
    static const std::vector<Shape> list = {
        {"a user's settings with MCP servers, profiles and projects",
         "# My Codex settings\n"
         "model = \"o3\"\n"
         "approval_policy = \"on-request\"   # ask first\n"
         "notify = [\"notify-send\", \"Codex\"]\n"
         "\n"
         "# Tools\n"
         "[mcp_servers.github]\n"
         "command = \"npx\"\n"
         "args = [\"-y\", \"@modelcontextprotocol/server-github\"]\n"
         "env = { GITHUB_TOKEN = \"ghp_x\" }\n"
         "\n"
         "[profiles.fast]\n"
         "model = \"gpt-5\"\n"
         "model_reasoning_effort = \"low\"\n"
         "\n"
         "[projects.\"/home/me/src/app\"]\n"
         "trust_level = \"trusted\"\n",
         false},
        {"top-level multi-line string holding a header and a key line",
         "instructions = \"\"\"\n"
         "Follow these rules:\n"
         "[IMPORTANT]\n"
         "model = \"never-this\"\n"
         "base_url = \"inside\"\n"
         "\"\"\"\n"
         "model = \"o3\"\n"
         "[tui]\n"
         "notifications = true\n",
         false},
        {"multi-line literal string as the only top-level value",
         "developer_instructions = '''\n"
         "[model_providers.custom]\n"
         "  model_provider = 'x'\n"
         "'''\n"
         "[history]\n"
         "persistence = \"none\"\n",
         false},
        {"multi-line array with a nested array line",
         "notify = [\n"
         "  \"python3\",  # the interpreter\n"
         "  \"/home/me/notify.py\",\n"
         "  [\"a\"]\n"
         "]\n"
         "model = \"o3\"\n",
         false},
        {"multi-line values of keys the program owns",
         "model = \"\"\"\n"
         "gpt-5\"\"\"\n"
         "base_url = '''\n"
         "https://old.example/v1'''\n"
         "model_reasoning_effort = 'medium'\n"
         "[tui]\n",
         false},
        {"byte-order mark at the start",
         "\xEF\xBB\xBFmodel = \"o3\"\nmodel_provider = \"openai\"\n[tui]\nx = 1\n", false},
        {"byte-order mark before a table", "\xEF\xBB\xBF[tui]\nx = 1\n", false},
        {"quoted keys", "\"model\" = \"o3\"\n'model_provider' = \"openai\"\n\"base_url\" = \"x\"\n[tui]\n", false},
        {"custom provider as an inline table",
         "model_provider = \"custom\"\n"
         "[model_providers]\n"
         "custom = { name = \"old\", base_url = \"https://old.example/v1\" }\n"
         "[model_providers.other]\n"
         "name = \"Other\"\n"
         "base_url = \"https://other.example/v1\"\n",
         false},
        {"custom provider as dotted keys at the top level",
         "model_provider = \"custom\"\n"
         "model_providers.custom.name = \"old\"\n"
         "model_providers.custom.base_url = \"https://old.example/v1\"\n"
         "model_providers.mine.name = \"Mine\"\n",
         false},
        {"custom provider as dotted keys in its parent table",
         "[model_providers]\ncustom.name = \"old\"\ncustom.wire_api = \"chat\"\nmine.name = \"Mine\"\n", false},
        {"custom provider with a quoted header",
         "[model_providers.\"custom\"] # mine\nname = \"old\"\n[ model_providers . 'other' ]\nname = \"o\"\n", false},
        {"custom provider as an array of tables", "[[model_providers.custom]]\nname = \"old\"\n[tui]\nx = 1\n", false},
        {"custom provider with a table below it",
         "[model_providers.custom]\nname = \"old\"\n[model_providers.custom.http_headers]\nX-Team = \"a\"\n"
         "[mcp_servers.x]\ncommand = \"x\"\n",
         false},
        {"CRLF line ends and a commented header",
         "# settings\r\nmodel = \"o3\"\r\nservice_tier = \"Default\"\r\n[ tui ] # note\r\nx = 1\r\n", false},
        {"a service tier other than default and a bearer token at the top",
         "service_tier = \"flex\"\nexperimental_bearer_token = \"sk-old\"\nwire_api = \"chat\"\n", false},
        {"dates, special floats and other value kinds",
         "when = 1979-05-27 07:32:00Z\nday = 1979-05-27\nnan_value = nan\ninf_value = -inf\nhex = 0xDEAD\n"
         "escaped = \"tab\\there \\\"q\\\" \\u00e9\"\ncontinued = \"\"\"\\\n  joined\"\"\"\n"
         "[profiles.\"a.b\"]\nmodel = \"x\"\n",
         false},
        {"only tables", "[tui]\nx = 1\n\n[[skills]]\nname = \"a\"\n[[skills]]\nname = \"b\"\n", false},
        {"empty file", "", false},
        // Refused: the line editor cannot put the route in without changing the user's settings.
        {"model_providers as one inline table at the top",
         "model_providers = { custom = { name = \"old\" }, mine = { name = \"Mine\" } }\n", true},
        // Refused: the file is not valid TOML to begin with.
        {"a key given twice", "model = \"a\"\nmodel = \"b\"\n", true},
        {"an unclosed array", "notify = [\"a\",\n[tui]\n", true},
        {"bytes that are not UTF-8", "model = \"o\xff\"\n", true},
    };
    return list;
}

// Compares every written result with its input the way a strict reader sees them.
const char* kCompareScript = R"PY(
import json, math, sys, tomllib

OWNED = {"model_provider", "model", "model_reasoning_effort", "model_catalog_json",
         "disable_response_storage", "experimental_bearer_token", "service_tier", "base_url", "wire_api"}

def load(text):
    return tomllib.loads(text[1:] if text.startswith("\ufeff") else text)

def same(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b

def users_part(doc, before):
    tier = before.get("service_tier")
    keep_tier = not (isinstance(tier, str) and tier.strip().lower() == "default")
    out = {k: v for k, v in doc.items() if k not in OWNED or (k == "service_tier" and keep_tier)}
    providers = out.get("model_providers")
    if isinstance(providers, dict):
        providers = {k: v for k, v in providers.items() if k != "custom"}
        if providers:
            out["model_providers"] = providers
        else:
            del out["model_providers"]
    return out

def check(case, mode, text):
    before = load(case["before"])
    after = load(text)
    if case["before"].startswith("\ufeff") and not text.startswith("\ufeff"):
        return "the byte-order mark was dropped"
    mine_before, mine_after = users_part(before, before), users_part(after, before)
    for key in sorted(set(mine_before) | set(mine_after)):
        if key not in mine_after or key not in mine_before or not same(mine_before[key], mine_after[key]):
            return "user key %r changed: %r -> %r" % (key, mine_before.get(key), mine_after.get(key))
    for key in ("base_url", "wire_api"):
        if key in after:
            return "%s not removed" % key
    custom = after.get("model_providers", {}).get("custom")
    if mode == "api":
        want = {"model_provider": "custom", "model": "gpt-6.1-sol", "model_reasoning_effort": "high",
                "disable_response_storage": True, "model_catalog_json": case["catalog"]}
        want_custom = {"name": "GPT \"KESP\" 1", "base_url": "https://relay.example/v1",
                       "wire_api": "responses", "requires_openai_auth": True,
                       "experimental_bearer_token": "sk-abc123"}
        if not same(custom, want_custom):
            return "custom provider is %r" % (custom,)
        if before.get("experimental_bearer_token") != after.get("experimental_bearer_token"):
            return "top-level bearer token changed in API mode"
    else:
        want = {"model_provider": "openai", "model": "gpt-6.1-sol", "model_reasoning_effort": "high"}
        for key in ("model_catalog_json", "experimental_bearer_token"):
            if key in after:
                return "%s not removed" % key
        if custom is not None:
            return "custom provider not removed"
    for key, value in want.items():
        if not same(after.get(key), value):
            return "%s is %r" % (key, after.get(key))
    for line in case["before"].replace("\r\n", "\n").split("\n"):
        if line.strip().startswith("#") and line.strip() not in text:
            return "comment %r lost" % line.strip()
    return "ok"

results = []
for case in json.load(open(sys.argv[1], encoding="utf-8")):
    row = {}
    for mode, text in case["after"].items():
        try:
            row[mode] = check(case, mode, text)
        except Exception as e:
            row[mode] = "%s: %s" % (type(e).__name__, e)
    results.append(row)
print(json.dumps(results))
)PY";

// Each shape runs once per mode, each in a fresh home named by a running counter, for example 0api
// and 1official for the first shape. Refused shapes are checked here in C++. Accepted ones collect
// into a JSON table that a Python script then compares through tomllib.
TEST(ConfigShapes, ApiAndOfficialModeChangeOnlyTheirOwnKeysOrRefuse) {
    testsupport::TempDir dir;
    Json table = Json::array();
    std::vector<const Shape*> written;
    int run = 0;
    for (const auto& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        Json after = Json::object();
        for (const char* mode : {"api", "official"}) {
            SCOPED_TRACE(mode);
            const fs::path home = dir / (std::to_string(run++) + mode) / ".codex";
            fs::create_directories(home);
            // Skipping the write for the empty shape covers a config.toml that does not exist yet.
            if (!shape.config.empty()) write_file(home / "config.toml", shape.config);
            write_file(home / "auth.json", kChatgptAuthJson);
            codex::VaultState v;
            v.codex_home = home;
            // Official mode runs with restore set but with no saved login in the vault state.
            const core::Status st = std::string(mode) == "api" ? codex::apply_api_mode(home, sample_route())
                                                               : codex::apply_official_mode(v, true);
            if (shape.refused) {
                ASSERT_FALSE(st.ok());
                // The refusal must name config.toml and say nothing was changed. Both files must
                // still hold what was written, and no model catalog may appear.
                EXPECT_NE(st.error().find("config.toml"), std::string::npos) << st.error();
                EXPECT_NE(st.error().find("未做任何修改"), std::string::npos) << st.error();
                EXPECT_EQ(read_file(home / "config.toml"), shape.config);
                EXPECT_EQ(read_file(home / "auth.json"), kChatgptAuthJson);
                EXPECT_FALSE(fs::exists(home / codex::kModelCatalogFile));
                continue;
            }
            ASSERT_TRUE(st.ok()) << st.error();
            after[mode] = core::utf8_valid(read_file(home / "config.toml"));
            // A row is added on the api pass only, so each accepted shape gets exactly one. Its
            // catalog path is the api home's, which the script expects in model_catalog_json.
            if (std::string(mode) == "api") {
                table.push_back(Json{{"before", shape.config},
                                     {"catalog", (home / codex::kModelCatalogFile).string()},
                                     {"after", Json::object()}});
            }
        }
        // table and written both grow only for accepted shapes and in the same order, so result i
        // belongs to written[i].
        if (!shape.refused) {
            table.back()["after"] = after;
            written.push_back(&shape);
        }
    }
    // Stops a run in which every shape was refused from passing with nothing compared.
    ASSERT_FALSE(written.empty());
    write_file(dir / "table.json", table.dump());
    // The script arrives through -c with the table path as its only argument and prints one object
    // per row with ok or a reason for each mode. service_tier may go only when it read default in
    // any case, so "Default" in the CRLF shape may vanish while "flex" must stay. Top-level
    // base_url and wire_api must be gone, and API mode must leave a top-level bearer token as it
    // was. Every comment line of the input must still be found in the output.
    auto r = testsupport::run({testsupport::python3(), "-c", kCompareScript, (dir / "table.json").string()});
    // A failure outside the per-row checks, such as a failed import, makes the script exit
    // non-zero and its stderr is shown here.
    ASSERT_EQ(r.status, 0) << r.err;
    const Json results = Json::parse(r.out);
    ASSERT_EQ(results.size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        for (const char* mode : {"api", "official"}) {
            // On a mismatch the written text of that mode is printed so the wrong edit can be
            // seen.
            EXPECT_EQ(results[i][mode], "ok") << written[i]->name << " (" << mode << ")\n"
                                              << table[i]["after"][mode].get<std::string>();
        }
    }
}

// An invalid file is refused with where the parser stopped.
TEST(ConfigShapes, InvalidTomlIsRefusedWithTheParsersLineAndColumn) {
    testsupport::TempDir dir;
    const fs::path home = dir / ".codex";
    write_file(home / "config.toml", "model = \"a\"\n[tui]\nx = = 1\n");
    auto st = codex::apply_api_mode(home, sample_route());
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find("不是有效的 TOML（第 3 行第 "), std::string::npos) << st.error();
    EXPECT_NE(st.error().find((home / "config.toml").string()), std::string::npos) << st.error();
}

// Permission bits including setuid, setgid and sticky, following links as stat does, or 0 when
// stat fails.
unsigned mode_bits(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// config.toml and auth.json that cannot be read are never written over: neither mode writes
// anything, and the refusal names the file and the reason.
TEST(ConfigFiles, UnreadableFilesAreRefusedAndLeftAsTheyWere) {
    // For each blocked file and each mode a fresh home is made. The file is either replaced by a
    // folder holding a subfolder or set to mode 000.
    struct Case {
        const char* name;
        const char* file;  // which file is unreadable
        bool folder;       // a folder in its place; otherwise mode 000 read as a user
    };
    const std::vector<Case> cases = {
        {"config.toml with mode 000", "config.toml", false},
        {"config.toml is a folder", "config.toml", true},
        {"auth.json with mode 000", "auth.json", false},
        {"auth.json is a folder", "auth.json", true},
    };
    const std::string config = "# mine\n[mcp_servers.x]\ncommand = \"x\"\n";
    for (const auto& c : cases) {
        for (const char* mode : {"api", "official"}) {
            SCOPED_TRACE(std::string(c.name) + " / " + mode);
            testsupport::TempDir dir;
            const fs::path home = dir / ".codex";
            write_file(home / "config.toml", config);
            write_file(home / "auth.json", kChatgptAuthJson);
            const fs::path blocked = home / c.file;
            if (c.folder) {
                fs::remove(blocked);
                fs::create_directories(blocked / "inside");
            } else {
                ASSERT_EQ(::chmod(blocked.c_str(), 0), 0);
            }
            // Handing the tree over and calling through run_as_nobody makes mode 000 take effect,
            // since permission bits do not stop root.
            testsupport::give_to_nobody(dir.path());
            auto outcome = testsupport::run_as_nobody([&] {
                codex::VaultState v;
                v.codex_home = home;
                auto st = std::string(mode) == "api" ? codex::apply_api_mode(home, sample_route())
                                                     : codex::apply_official_mode(v, true);
                return st.ok() ? std::string("written") : st.error();
            });
            // The error must name the file, give the folder or permission reason and include the
            // full path.
            ASSERT_TRUE(outcome.has_value());
            EXPECT_NE(outcome->find(c.file), std::string::npos) << *outcome;
            EXPECT_NE(outcome->find(c.folder ? "这是一个文件夹，不是文件。" : "没有访问权限"), std::string::npos) << *outcome;
            EXPECT_NE(outcome->find(blocked.string()), std::string::npos) << *outcome;
            // The failed call must leave the folder and its content, or the 000 mode, as they
            // were.
            if (c.folder) {
                EXPECT_TRUE(fs::is_directory(blocked / "inside"));
            } else {
                EXPECT_EQ(mode_bits(blocked), 0u);
            }
            // The readable file is unchanged too, so neither mode wrote part of its work before
            // refusing.
            if (std::string(c.file) != "config.toml") EXPECT_EQ(read_file(home / "config.toml"), config);
            if (std::string(c.file) != "auth.json") EXPECT_EQ(read_file(home / "auth.json"), kChatgptAuthJson);
            // Mode 0600 is put back only so the test can read the blocked file and see its text
            // unchanged.
            if (!c.folder) {
                ::chmod(blocked.c_str(), 0600);
                EXPECT_EQ(read_file(blocked), std::string(c.file) == "auth.json" ? kChatgptAuthJson : config);
            }
            EXPECT_FALSE(fs::exists(home / codex::kModelCatalogFile));
        }
    }
}

// Links into a dotfiles folder stay links; a file that receives a key ends owner-only.
TEST(ConfigFiles, LinksAreKeptAndFilesWithAKeyEndOwnerOnly) {
    testsupport::TempDir dir;
    const fs::path home = dir / ".codex";
    const fs::path dotfiles = dir / "dotfiles";
    write_file(dotfiles / "config.toml", "# mine\nmodel = \"o3\"\n[tui]\nx = 1\n");
    write_file(dotfiles / "auth.json", kChatgptAuthJson);
    ASSERT_EQ(::chmod((dotfiles / "config.toml").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((dotfiles / "auth.json").c_str(), 0644), 0);
    fs::create_directories(home);
    // config.toml is linked by a relative target resolved from .codex and auth.json by an absolute
    // one, covering both kinds of link.
    fs::create_symlink("../dotfiles/config.toml", home / "config.toml");
    fs::create_symlink(dotfiles / "auth.json", home / "auth.json");

    // After API mode both links remain, and the new text with the key lands in the dotfiles
    // targets, which go from 0644 to 0600.
    ASSERT_TRUE(codex::apply_api_mode(home, sample_route()).ok());
    EXPECT_TRUE(fs::is_symlink(home / "config.toml"));
    EXPECT_TRUE(fs::is_symlink(home / "auth.json"));
    EXPECT_NE(read_file(dotfiles / "config.toml").find("experimental_bearer_token = \"sk-abc123\""), std::string::npos);
    EXPECT_NE(read_file(dotfiles / "auth.json").find("sk-abc123"), std::string::npos);
    EXPECT_EQ(mode_bits(dotfiles / "config.toml"), 0600u);
    EXPECT_EQ(mode_bits(dotfiles / "auth.json"), 0600u);

    // Back to official mode with the saved login: still links, the key gone from both files.
    codex::VaultState v;
    v.codex_home = home;
    // A saved copy of the login lets official mode restore it exactly.
    v.official_auth_base64 = core::base64_encode(kChatgptAuthJson);
    ASSERT_TRUE(codex::apply_official_mode(v, true).ok());
    EXPECT_TRUE(fs::is_symlink(home / "config.toml"));
    EXPECT_TRUE(fs::is_symlink(home / "auth.json"));
    EXPECT_EQ(read_file(dotfiles / "auth.json"), kChatgptAuthJson);
    EXPECT_EQ(read_file(dotfiles / "config.toml").find("sk-abc123"), std::string::npos);
    EXPECT_NE(read_file(dotfiles / "config.toml").find("# mine"), std::string::npos);
    // No file with .brisant- in its name may be left in the link targets' folder.
    for (const auto& e : fs::directory_iterator(dotfiles)) {
        EXPECT_EQ(e.path().filename().string().find(".brisant-"), std::string::npos) << e.path();
    }
}

// A 0644 config.toml that receives the key in API mode ends 0600, and so does auth.json.
TEST(ConfigFiles, WorldReadableFilesThatReceiveAKeyEndOwnerOnly) {
    testsupport::TempDir dir;
    const fs::path home = dir / ".codex";
    write_file(home / "config.toml", "model = \"o3\"\n");
    // auth.json already holds an older key, so owner-only must result when a key is replaced, not
    // only when it first arrives.
    write_file(home / "auth.json", R"({"OPENAI_API_KEY":"sk-old"})");
    ASSERT_EQ(::chmod((home / "config.toml").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((home / "auth.json").c_str(), 0644), 0);
    ASSERT_TRUE(codex::apply_api_mode(home, sample_route()).ok());
    EXPECT_EQ(mode_bits(home / "config.toml"), 0600u);
    EXPECT_EQ(mode_bits(home / "auth.json"), 0600u);
}

}  // namespace
