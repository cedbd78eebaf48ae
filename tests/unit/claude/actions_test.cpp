// The Claude page's launch, folder and site actions through the dispatcher, and the install log.
#include <sys/stat.h>

#include "claude/dispatcher.hpp"
#include "fixture.hpp"

namespace claudetest {
namespace {

using testsupport::read_file;
using testsupport::write_file;

// The claude profile URL stands as the calling page for every dispatch.
constexpr const char* kPage = "morvel://app/index.html?profile=claude";

class ClaudeActions : public ClaudeFixture {
protected:
    // Each call goes through dispatch_claude_action from the main window and this page, as a
    // page's request would.
    core::Status act(const std::string& action) {
        return claude::dispatch_claude_action(app, "main", kPage, *state, Json{{"action", action}});
    }
    // Lists the type of every message sent so far, for checking their order.
    std::vector<std::string> types() {
        std::vector<std::string> out;
        for (const auto& m : messages()) out.push_back(m["type"].get<std::string>());
        return out;
    }
};

TEST_F(ClaudeActions, AFailedStartClosesItsBracketBeforeTheErrorIsShown) {
    auto failed = act("start-codex");
    ASSERT_FALSE(failed);
    const std::string error = "未检测到 Claude Desktop，请先点击安装 Claude。";
    EXPECT_EQ(failed.error(), error);
    const auto sent = messages();
    // The bracket opens with busy true and a status, then closes with busy false before the
    // failure status, progress, toast and log are sent.
    ASSERT_EQ(types(), (std::vector<std::string>{"launch-operation", "status", "launch-operation", "status", "progress",
                                                 "toast", "log"}));
    EXPECT_EQ(sent[0], Json::parse(R"({"type":"launch-operation","busy":true,"restart":false})"));
    EXPECT_EQ(sent[1]["text"], "正在打开 Claude…");
    EXPECT_EQ(sent[2], Json::parse(R"({"type":"launch-operation","busy":false})"));
    EXPECT_EQ(sent[3]["text"], "Claude 启动失败");
    // The failure progress is at 100 percent and done, with error true and the error text as meta.
    EXPECT_EQ(sent[4], Json({{"type", "progress"}, {"label", "Claude 启动失败"}, {"percent", 100}, {"meta", error},
                             {"indeterminate", false}, {"done", true}, {"error", true}}));
    EXPECT_EQ(sent[5]["error"], true);
    // The same error text is also appended to the install log under the data folder.
    EXPECT_NE(read_file(data / "claude/diagnostics/安装记录.log").find(error), std::string::npos);
}

TEST_F(ClaudeActions, ARestartWhileAnotherOperationRunsOnlyShowsTheBusyToast) {
    // With another operation busy, the restart returns success and sends only the toast. busy_flag
    // stays true, so the running operation's flag is left alone.
    state->busy_flag = true;
    ASSERT_TRUE(act("restart-codex"));
    EXPECT_EQ(messages(), (std::vector<Json>{Json::parse(
                              R"({"type":"toast","text":"正在处理，请等待完成。","message":"正在处理，请等待完成。","error":false})")}));
    EXPECT_TRUE(state->busy_flag);
}

TEST_F(ClaudeActions, FolderAndSiteGoToTheSystemsOpen) {
    testsupport::TempDir tools;
    write_file(tools / "open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + (tools / "log").string() + "\"\n");
    fs::permissions(tools / "open", fs::perms::owner_all);
    testsupport::ScopedEnv fakes("MORVEL_TEST_TOOLS", tools.path().string());
    ASSERT_TRUE(act("open-codex-root"));
    ASSERT_TRUE(act("open-site"));
    // The folder opened is the parent of config_library_dir, and it exists after the call.
    const fs::path folder = state->config_library_dir.parent_path();
    EXPECT_TRUE(fs::is_directory(folder));
    // Both calls reach open in order, first the folder and then the site.
    EXPECT_EQ(read_file(tools / "log"), folder.string() + "\nhttps://quenvar.top/morvelpro/\n");
}

TEST_F(ClaudeActions, TheInstallLogIsOwnerOnlyAndSaysOnceWhenItCannotBeWritten) {
    const fs::path log = data / "claude/diagnostics/安装记录.log";
    write_file(log, "older line\n");
    // Permissions are widened first, so finding 0600 afterwards shows that writing narrows them to
    // the owner.
    fs::permissions(log, fs::perms::all);
    claude::log_claude_info(app, *state, "first");
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(read_file(log).find("] first\n"), std::string::npos);

    fs::remove_all(data / "claude/diagnostics");
    // A regular file where the diagnostics folder belongs makes every later log write fail.
    write_file(data / "claude/diagnostics", "a file where the folder belongs");
    claude::log_claude_info(app, *state, "second");
    claude::log_claude_info(app, *state, "third");
    std::vector<std::string> errors;
    for (const auto& m : messages())
        if (m["type"] == "log" && m["level"] == "error") errors.push_back(m["message"]);
    // Two failed writes produce exactly one error log message.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("无法写入安装记录（diagnostics/安装记录.log）：", 0), 0u) << errors[0];
}

}  // namespace
}  // namespace claudetest

namespace claudetest {
namespace {

// The self-test handshake's report exists only while the handshake is armed; its `ok` counts only
// as the JSON value true, and the page's readiness hands over the report script.
TEST_F(ClaudeActions, TheHandshakeReportIsAnActionOnlyWhileArmed) {
    Json report = Json::object();
    report["action"] = "smoke-report";
    report["ok"] = true;
    // Before the smoke_report hook is set, smoke-report is treated as an unknown action.
    auto unknown = claude::handle_claude_action(app, *state, "smoke-report", report);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "未知操作。");

    std::vector<bool> reports;
    int deliveries = 0;
    app.smoke_report = [&](bool ok) {
        reports.push_back(ok);
        return ok ? core::Status{} : core::fail("WKWebView UI or native IPC check failed");
    };
    app.deliver_smoke_report = [&] {
        ++deliveries;
        return core::Status{};
    };
    for (Json ok : {Json(true), Json(false), Json("true"), Json(1)}) {
        report["ok"] = ok;
        (void)claude::handle_claude_action(app, *state, "smoke-report", report);
    }
    report.erase("ok");
    (void)claude::handle_claude_action(app, *state, "smoke-report", report);
    // The values true, false, "true" and 1 are followed by a missing ok; only the JSON value true
    // reaches the hook as true.
    EXPECT_EQ(reports, (std::vector<bool>{true, false, false, false, false}));

    // Each ui-ready calls deliver_smoke_report once.
    ASSERT_TRUE(claude::handle_claude_action(app, *state, "ui-ready", Json::object()));
    EXPECT_EQ(deliveries, 1);
}

}  // namespace
}  // namespace claudetest
