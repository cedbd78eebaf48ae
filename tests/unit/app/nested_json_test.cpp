// Every reader of a stored file (ours or an outside app's) or of a relay answer takes a document
// nested to the readers' limit, and treats one level more as it treats any text that does not
// parse: each with its own outcome, never a crash.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "account/state.hpp"
#include "app/setup.hpp"
#include "claude/app_state.hpp"
#include "codex/app_state.hpp"
#include "codex/codex_files.hpp"
#include "codex/route_models.hpp"
#include "codex/vault.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "test_support.hpp"
#include "zcode/app_state.hpp"
#include "zcode/provider_config.hpp"

namespace {

namespace fs = std::filesystem;

TEST(NestedJson, EachReaderMapsADocumentPastTheLimitToItsOwnDoesNotParse) {
    testsupport::TempDir dir;
    // Outside test mode, so that window.json is read from the home folder.
    testsupport::ScopedEnv normal("MORVEL_TEST_APPDATA", std::nullopt);
    testsupport::ScopedEnv home("HOME", (dir / "home").string());
    auto file = [&](const std::string& name, const std::string& text) {
        const fs::path p = dir / name;
        fs::create_directories(p.parent_path());
        testsupport::write_file(p, text);
        return p;
    };

    struct Case {
        const char* name;
        std::string document;  // "%" stands for the nested member's value
        std::function<std::string(const std::string& text)> read;
        std::string within;  // the outcome at the limit
        std::string past;    // the outcome one level past it
    };
    const fs::path claude_config = dir / "claude/claude_desktop_config.json";
    const Case cases[] = {
        {"Codex settings.json", R"({"username":"a","x":%})",
         [](const std::string& t) {
             auto s = codex::parse_codex_settings(t);
             return s ? s->username : "discarded";
         },
         "a", "discarded"},
        {"Codex route vault", R"({"currentProfileId":"p1","x":%})",
         [](const std::string& t) {
             auto v = codex::parse_vault_state(t, codex::VaultState{});
             if (v.store_read) return v.current_profile_id;
             return std::string(v.store_read.kind() == core::ErrorKind::Damaged ? "damaged" : "other");
         },
         "p1", "damaged"},
        {"shared account session", R"({"loggedIn":true,"username":"a","x":%})",
         [](const std::string& t) {
             auto s = account::parse_account_state(t);
             return s ? s->username : "unreadable";
         },
         "a", "unreadable"},
        {"ZCode settings.json", R"({"username":"a","x":%})",
         [&](const std::string& t) { return zcode::load_zcode_settings(file("zcode/settings.json", t)).username; },
         "a", ""},
        {"window.json", R"({"software":"claude","x":%})",
         [&](const std::string& t) {
             auto data = core::app_data_dir();
             if (!data) return std::string("no data folder");
             fs::create_directories(*data);
             testsupport::write_file(*data / "window.json", t);
             return app::initial_module();
         },
         "claude", "codex"},
        {"Codex model list of a route", R"({"data":[{"id":"m1"}],"x":%})",
         [](const std::string& t) {
             auto ids = codex::parse_route_models(t);
             return ids ? (ids->empty() ? "none" : ids->front()) : ids.error();
         },
         "m1", "当前 API 分组返回的模型列表格式有误。"},
        {"Codex auth.json", R"({"auth_mode":"chatgpt","x":%})",
         [](const std::string& t) { return std::string(codex::is_chatgpt_auth(t) ? "chatgpt" : "not chatgpt"); },
         "chatgpt", "not chatgpt"},
        {"Claude configuration file", R"({"x":%})",
         [&](const std::string& t) {
             auto read = claude::read_json_object_or(file("claude/claude_desktop_config.json", t), core::Json::object());
             return read ? std::string("read") : read.error();
         },
         "read", "现有配置文件格式异常，请检查后重试。文件位置：" + claude_config.string()},
        // With no groups to write, a file that parses stops at the groups; one that does not
        // stops before them, and stays as it was.
        {"ZCode provider configuration", R"({"x":%})",
         [&](const std::string& t) {
             const fs::path p = file("zcode/config.json", t);
             auto written = zcode::write_zcode_provider_config(p, {});
             if (testsupport::read_file(p) != t) return std::string("the file was changed");
             return written ? std::string("written") : written.error();
         },
         "分组、密钥或模型未准备完整，未写入配置。", "ZCode 配置文件不是有效 JSON，原文件已保留。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto with = [&](std::size_t depth) {
            std::string text = c.document;
            text.replace(text.find('%'), 1, testsupport::nested_arrays(depth));
            return text;
        };
        // The member's value sits one level inside the document's own object.
        EXPECT_EQ(c.read(with(core::kJsonMaxDepth - 1)), c.within);
        EXPECT_EQ(c.read(with(core::kJsonMaxDepth)), c.past);
    }
}

}  // namespace
