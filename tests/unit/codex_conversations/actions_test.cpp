#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "../codex_module/harness.hpp"
#include "codex/conversation_actions.hpp"
#include "codex/conversation_archive.hpp"
#include "codex/conversation_restore.hpp"
#include "codex/dispatcher.hpp"
#include "core/json.hpp"
#include "fixture.hpp"

namespace {

using codextest::Harness;
using namespace convtest;

class ConversationActions : public ::testing::Test {
protected:
    core::Status run(const std::string& action) {
        return codex::dispatch_codex_action(h.app, *h.state, Json{{"action", action}});
    }
    // The progress messages as "label percent meta" (" done" when done).
    std::vector<std::string> progress() {
        std::vector<std::string> out;
        for (const Json& m : h.messages())
            if (m["type"] == "progress")
                out.push_back(m["label"].get<std::string>() + " " + std::to_string(m["percent"].get<int>()) + " " +
                              m["meta"].get<std::string>() + (m["done"].get<bool>() ? " done" : ""));
        return out;
    }
    // The frame: busy true first, busy false once after it, and the flag free again.
    void expect_frame() {
        auto all = h.messages();
        ASSERT_GE(all.size(), 2u);
        EXPECT_EQ(all.front(), Json({{"type", "history-operation"}, {"busy", true}}));
        std::vector<Json> frame;
        for (const Json& m : all)
            if (m["type"] == "history-operation") frame.push_back(m);
        ASSERT_EQ(frame.size(), 2u);
        EXPECT_EQ(frame[1], Json({{"type", "history-operation"}, {"busy", false}}));
        EXPECT_FALSE(h.state->history_busy.load());
    }
    fs::path home() const { return h.state->codex_home; }

    Harness h;
};

TEST_F(ConversationActions, BackupReportsEachFileInsideTheBusyFrame) {
    write_file(home() / "session_index.jsonl", "{}\n");
    write_file(home() / "sessions" / "a.jsonl", "{}\n");
    ASSERT_TRUE(run("backup-conversations"));
    expect_frame();

    auto found = codex::restore_candidates(h.state->backup_dir);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    const std::string name = found->front().filename().string();
    // Two files: 15, then 15 + 65 x i / 2 (32.5 taken up to 33), then 100.
    EXPECT_EQ(progress(), (std::vector<std::string>{"备份本地对话 15 正在扫描本地对话…",
                                                    "备份本地对话 48 session_index.jsonl",
                                                    "备份本地对话 80 sessions/a.jsonl", "备份本地对话 100 " + name,
                                                    "对话备份完成 100 " + name + " done"}));
    auto summary = h.summary();
    EXPECT_EQ(summary[summary.size() - 3], "toast:已备份 2 个对话文件");
    EXPECT_EQ(summary[summary.size() - 2], "log/ok:本地对话已完成隐私范围备份（不包含账号和 API 令牌）。");
}

TEST_F(ConversationActions, FailuresStillEndTheFrame) {
    ASSERT_FALSE(run("backup-conversations"));
    expect_frame();
    EXPECT_EQ(h.summary(), (std::vector<std::string>{"history-operation", "history-operation",
                                                     "toast!:没有找到可备份的 Codex 对话数据。",
                                                     "log/error:操作失败：没有找到可备份的 Codex 对话数据。"}));
}

// A backup that fails once its progress is on the page ends the card with the failure, instead of
// leaving it at its last step.
TEST_F(ConversationActions, AFailedBackupEndsItsProgressCardWithTheFailure) {
    write_file(home() / "sessions" / "a.jsonl", "{}\n");
    // A folder that exists but in which no file can be made, not even by the superuser.
    h.state->backup_dir = "/proc/self";
    ASSERT_FALSE(run("backup-conversations"));
    expect_frame();
    std::vector<Json> cards;
    for (const Json& m : h.messages())
        if (m["type"] == "progress") cards.push_back(m);
    ASSERT_GE(cards.size(), 2u);
    EXPECT_EQ(cards.front()["percent"], 15);
    const Json& last = cards.back();
    EXPECT_EQ(last["label"], "对话备份失败");
    EXPECT_EQ(last["percent"], 100);
    EXPECT_EQ(last["done"], true);
    EXPECT_EQ(last["error"], true);
    // The same text as the toast: the reason, in Chinese.
    const auto summary = h.summary();
    EXPECT_EQ("toast!:" + last["meta"].get<std::string>(), summary[summary.size() - 2]);
    EXPECT_NE(last["meta"].get<std::string>(), "操作失败，请稍后重试。");
}

// Before a backup, a temporary copy that a killed run left in the session trees is removed, so it
// is neither archived nor left lying about; the user's files stay and are archived. The backup
// runs in a child process started after the stale file was made, as a new run of the program
// would be.
TEST_F(ConversationActions, ABackupFirstRemovesWhatAKilledRunLeftInTheSessions) {
    const std::string uuid = "5d1e0c6a-7b3f-4a28-8c91-3e2f4d5a6b7c";
    const fs::path stale = home() / "sessions/2026/01/02" / (".rollout-1.jsonl.brisant-" + uuid + ".tmp");
    const fs::path mine = home() / "sessions/2026/01/02" / ("rollout-1.jsonl.brisant-" + uuid + ".tmp");
    write_file(home() / "sessions/2026/01/02/rollout-1.jsonl", "{}\n");
    write_file(stale, "{\"key\":\"sk-secret\"}\n");
    write_file(mine, "mine\n");
    struct stat st {};
    ASSERT_EQ(::stat(stale.c_str(), &st), 0);
    const auto written = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
    // Older than the child by more than the margin allowed for coarse file times.
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return std::chrono::system_clock::now() > written + std::chrono::milliseconds(400); },
        std::chrono::seconds(5)));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(run("backup-conversations") ? 0 : 1);
    int status = -1;
    const bool ended = testsupport::wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                               std::chrono::seconds(60));
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(read_file(mine), "mine\n");
    auto found = codex::restore_candidates(h.state->backup_dir);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    auto archive = codex::read_backup_archive(found->front());
    ASSERT_TRUE(archive) << archive.error();
    std::vector<std::string> paths;
    for (const auto& f : archive->manifest().files) paths.push_back(f.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"sessions/2026/01/02/rollout-1.jsonl",
                                               "sessions/2026/01/02/rollout-1.jsonl.brisant-" + uuid + ".tmp"}));
}

TEST_F(ConversationActions, RestoreOnlyAfterTheUserConfirms) {
    // No dialog to ask with, and a dialog answered with Cancel: nothing happens at all.
    ASSERT_TRUE(run("restore-conversations"));
    std::vector<std::pair<std::string, std::string>> asked;
    h.app.confirm = [&](const std::string& title, const std::string& text) {
        asked.emplace_back(title, text);
        return false;
    };
    ASSERT_TRUE(run("restore-conversations"));
    EXPECT_TRUE(h.messages().empty());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, "恢复本地对话");
    EXPECT_EQ(asked[0].second, "将从最新的 Brisant 备份合并恢复缺失对话。继续前会自动创建安全备份。");

    // Confirmed: a backup made now is restored over a folder that lost one file.
    write_file(home() / "sessions" / "a.jsonl", "a\n");
    write_file(home() / "sessions" / "b.jsonl", "b\n");
    ASSERT_TRUE(run("backup-conversations"));
    fs::remove(home() / "sessions" / "b.jsonl");
    h.clear();
    h.app.confirm = [](const std::string&, const std::string&) { return true; };
    ASSERT_TRUE(run("restore-conversations"));
    expect_frame();
    EXPECT_EQ(read_file(home() / "sessions" / "b.jsonl"), "b\n");
    auto steps = progress();
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[0], "恢复本地对话 5 正在验证备份…");
    EXPECT_EQ(steps[3], "恢复本地对话 100 恢复完成");
    EXPECT_EQ(steps[4], "对话恢复完成 100 恢复 1 项 done");
    auto summary = h.summary();
    EXPECT_EQ(summary[summary.size() - 3], "toast:本地对话恢复完成");
    EXPECT_EQ(summary[summary.size() - 2], "log/ok:本地对话已恢复，并保留了恢复前安全备份。");
}

TEST_F(ConversationActions, TheRestoreHoldsItsFlagWhileTheDialogWaits) {
    write_file(home() / "sessions" / "a.jsonl", "a\n");
    ASSERT_TRUE(run("backup-conversations"));
    h.clear();
    // While the dialog waits, a start of Codex is refused; Cancel frees the flag again.
    std::vector<std::string> while_asked;
    h.app.confirm = [&](const std::string&, const std::string&) {
        EXPECT_TRUE(h.state->history_busy.load());
        EXPECT_TRUE(run("start-codex"));
        while_asked = h.summary();
        return false;
    };
    ASSERT_TRUE(run("restore-conversations"));
    EXPECT_EQ(while_asked, (std::vector<std::string>{"toast!:对话备份/恢复正在进行，请等待完成。"}));
    EXPECT_FALSE(h.state->history_busy.load());
    EXPECT_EQ(h.summary(), while_asked);  // nothing else: no frame, Codex untouched

    // A start of Codex that took its flag first keeps the restore from asking at all.
    h.clear();
    bool asked = false;
    h.app.confirm = [&](const std::string&, const std::string&) { return asked = true; };
    h.state->operation_busy.store(true);
    EXPECT_TRUE(codex::run_conversation_action(h.app, *h.state, "restore-conversations"));
    h.state->operation_busy.store(false);
    EXPECT_FALSE(asked);
    EXPECT_FALSE(h.state->history_busy.load());
    EXPECT_EQ(h.summary(), (std::vector<std::string>{"toast:正在切换或启动 Codex，请等待完成。"}));
}

TEST_F(ConversationActions, ADeepGlobalStateInTheArchiveIsLeftOutOfTheMerge) {
    // Archived with a global state nested far past any real one (written as the archive's bytes,
    // since the backup takes files as they are).
    const std::string deep = "{\"k\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
    write_file(home() / ".codex-global-state.json", deep);
    write_file(home() / "sessions" / "a.jsonl", "a\n");
    ASSERT_TRUE(run("backup-conversations"));
    write_file(home() / ".codex-global-state.json", "{\"mine\":1}");
    fs::remove(home() / "sessions" / "a.jsonl");
    h.clear();
    h.app.confirm = [](const std::string&, const std::string&) { return true; };
    ASSERT_TRUE(run("restore-conversations"));
    expect_frame();
    EXPECT_EQ(read_file(home() / ".codex-global-state.json"), "{\"mine\":1}");
    EXPECT_EQ(read_file(home() / "sessions" / "a.jsonl"), "a\n");
    EXPECT_EQ(progress().back(), "对话恢复完成 100 恢复 1 项 done");
}

TEST_F(ConversationActions, ADamagedDatabaseIsBackedUpByItsBytesAndLogged) {
    write_file(home() / "state_5.sqlite", std::string("SQLite format 3\0", 16) + std::string(4080, 'Z'));
    ASSERT_TRUE(run("backup-conversations"));
    expect_frame();
    const auto summary = h.summary();
    EXPECT_TRUE(std::any_of(summary.begin(), summary.end(), [](const std::string& line) {
        return line.starts_with("log/info:Codex 对话数据库无法通过 SQLite 读取（") &&
               line.ends_with("），已按原始字节备份 state_5.sqlite。");
    })) << ::testing::PrintToString(summary);
}

TEST_F(ConversationActions, SidebarRepair) {
    ASSERT_FALSE(run("repair-conversation-sidebar"));
    EXPECT_EQ(h.summary()[2], "toast!:未找到 Codex 对话数据库。");

    const fs::path db = home() / "state_5.sqlite";
    fs::create_directories(home());
    sql(db, "CREATE TABLE other(x)");
    EXPECT_EQ(codex::repair_conversation_sidebar(home()).error(), "当前 Codex 数据库缺少 threads 表。");

    sql(db, "CREATE TABLE threads(id TEXT, title TEXT)");
    auto none = codex::repair_conversation_sidebar(home());
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0);

    sql(db, "DROP TABLE threads; CREATE TABLE threads(id TEXT, \"Is_Archived\" INTEGER);"
            "INSERT INTO threads VALUES('a',1),('b',2),('c',NULL),('d',0)");
    h.clear();
    ASSERT_TRUE(run("repair-conversation-sidebar"));
    expect_frame();
    EXPECT_EQ(rows(db, "SELECT id, Is_Archived FROM threads ORDER BY id"),
              (std::vector<std::string>{"a|0", "b|0", "c|0", "d|0"}));
    EXPECT_EQ(h.summary(), (std::vector<std::string>{"history-operation", "toast:侧边栏修复完成，更新 3 条记录",
                                                     "log/ok:Codex 对话侧边栏已修复。", "history-operation"}));
}

}  // namespace
