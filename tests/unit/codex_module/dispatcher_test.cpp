/*
 * Tests dispatch_codex_action through a Harness that records each outgoing message as a summary
 * line. Table cases set the two busy flags, operation_busy for launcher operations and
 * history_busy for conversation backup and restore, then check the result, the message order and
 * that neither flag is left changed. Further tests replace the window callback to check that
 * failure text is masked and mapped before the toast and log line, and that window actions reach
 * the right command. The last test checks BusyGuard on its own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codex/cdp_attach.hpp"
#include "codex/dispatcher.hpp"
#include "codex/page_actions.hpp"
#include "core/busy_flag.hpp"
#include "core/json.hpp"
#include "harness.hpp"

namespace {

using codextest::Harness;
using core::Json;

// One dispatch: the payload, the two busy flags before the call, the expected success and the
// summary lines expected in order.
struct DispatchCase {
    const char* name;
    Json payload;
    bool history_busy;
    bool operation_busy;
    bool ok;
    std::vector<std::string> messages;
};

TEST(CodexDispatcher, MessagesInOrder) {
    // Starting Codex fails because the test home holds no Codex; that error text is what the toast
    // and log line carry.
    const std::string start_failure = codex::kCodexNotFound;  // no Codex in the test home
    // Exclusive actions are bracketed by launcher-operation true and false, and on failure the
    // closing false comes before the toast and log. Open-site fails without a bracket, while
    // select-route with an empty profileId is still bracketed. Busy flags turn exclusive and
    // conversation actions into a refusal toast; clear-logs and window actions run anyway.
    const DispatchCase cases[] = {
        {"plain action", Json{{"action", "clear-logs"}}, false, false, true, {}},
        {"no action", Json::object(), false, false, true, {}},
        {"unknown action", Json{{"action", "fly"}}, false, false, true, {"log/error:暂不支持的操作：fly"}},
        {"exclusive success", Json{{"action", "stop-inject"}}, false, false, true,
         {"launcher-operation:true:stop-inject", "status:页面增强已停止", "log/info:已停止 Codex 页面增强功能。",
          "launcher-operation:false:stop-inject"}},
        {"exclusive failure", Json{{"action", "start-codex"}}, false, false, false,
         {"launcher-operation:true:start-codex", "status:正在启动 Codex…", "launcher-operation:false:start-codex",
          "toast!:" + start_failure,
          "log/error:操作失败：" + start_failure}},
        {"failure before any effect", Json{{"action", "select-route"}, {"profileId", ""}}, false, false, false,
         {"launcher-operation:true:select-route", "launcher-operation:false:select-route", "toast!:未指定令牌。",
          "log/error:操作失败：未指定令牌。"}},
        {"plain failure", Json{{"action", "open-site"}, {"url", "ftp://example.test/"}}, false, false, false,
         {"toast!:只能打开 HTTP 或 HTTPS 地址。", "log/error:操作失败：只能打开 HTTP 或 HTTPS 地址。"}},
        {"second exclusive action", Json{{"action", "select-route"}, {"profileId", "x"}}, false, true, true,
         {"toast:正在处理，请稍候。"}},
        {"conversation action beside a launcher operation", Json{{"action", "backup-conversations"}}, false, true,
         true, {"toast:正在切换或启动 Codex，请等待完成。"}},
        {"login during a conversation operation", Json{{"action", "login"}}, true, false, true,
         {"toast!:对话备份/恢复正在进行，请等待完成。"}},
        {"exclusive action during a conversation operation", Json{{"action", "import-api"}}, true, false, true,
         {"toast!:对话备份/恢复正在进行，请等待完成。"}},
        {"clear-logs passes a conversation operation", Json{{"action", "clear-logs"}}, true, false, true, {}},
        {"window action passes a conversation operation", Json{{"action", "window-minimize"}}, true, false, true, {}},
        {"plain action beside a launcher operation", Json{{"action", "clear-logs"}}, false, true, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.state->history_busy = c.history_busy;
        h.state->operation_busy = c.operation_busy;
        auto result = codex::dispatch_codex_action(h.app, *h.state, c.payload);
        EXPECT_EQ(bool(result), c.ok) << (result ? "" : result.error());
        EXPECT_EQ(h.summary(), c.messages);
        // The dispatcher never keeps or frees a flag it did not take.
        EXPECT_EQ(h.state->operation_busy.load(), c.operation_busy);
        EXPECT_EQ(h.state->history_busy.load(), c.history_busy);
    }
}

TEST(CodexDispatcher, FailureTextIsCleanedEverywhere) {
    Harness h;
    const std::string key = "sk-" + std::string(40, 'a');
    // The failure text carries a token-like string: 40 letters after "sk-".
    h.app.window = [&](codex::WindowCommand) { return core::fail("窗口操作失败：" + key); };
    auto result = codex::dispatch_codex_action(h.app, *h.state, Json{{"action", "window-minimize"}});
    ASSERT_FALSE(result);
    // The token must be gone from the returned error and replaced by the marker, and toast and log
    // must carry that cleaned text.
    EXPECT_EQ(result.error().find(key), std::string::npos);
    EXPECT_NE(result.error().find("[已隐藏令牌]"), std::string::npos);
    auto messages = h.summary();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "toast!:" + result.error());
    EXPECT_EQ(messages[1], "log/error:操作失败：" + result.error());
}

// A failure the user can act on names its cause in Chinese; the log line never says its own
// prefix twice ("操作失败：操作失败，…").
TEST(CodexDispatcher, FailureLogLinesSayTheCauseOnce) {
    struct Case {
        const char* error;
        std::vector<std::string> messages;
    };
    // A recognised OS error becomes a specific message, unknown text becomes a generic one logged
    // without a second prefix, and text that already starts with the prefix is logged unchanged.
    const Case cases[] = {
        {"Read-only file system (os error 30)",
         {"toast!:文件所在的磁盘或文件夹是只读的，无法写入。", "log/error:操作失败：文件所在的磁盘或文件夹是只读的，无法写入。"}},
        {"something odd happened", {"toast!:操作失败，请稍后重试。", "log/error:操作失败，请稍后重试。"}},
        {"操作失败：已经说过了。", {"toast!:操作失败：已经说过了。", "log/error:操作失败：已经说过了。"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Harness h;
        h.app.window = [&](codex::WindowCommand) { return core::fail(c.error); };
        ASSERT_FALSE(codex::dispatch_codex_action(h.app, *h.state, Json{{"action", "window-minimize"}}));
        EXPECT_EQ(h.summary(), c.messages);
    }
}

TEST(CodexDispatcher, WindowActionsReachTheWindow) {
    Harness h;
    std::vector<codex::WindowCommand> seen;
    h.app.window = [&](codex::WindowCommand c) {
        seen.push_back(c);
        return core::Status{};
    };
    for (const char* action : {"drag-window", "window-minimize", "window-maximize", "window-close"})
        ASSERT_TRUE(codex::dispatch_codex_action(h.app, *h.state, Json{{"action", action}}));
    // window-close hides the window rather than closing it, and window-maximize toggles.
    const std::vector<codex::WindowCommand> expected = {codex::WindowCommand::Drag, codex::WindowCommand::Minimize,
                                                        codex::WindowCommand::ToggleMaximize,
                                                        codex::WindowCommand::Hide};
    EXPECT_EQ(seen, expected);
    // Successful window actions post no messages.
    EXPECT_TRUE(h.messages().empty());
}

TEST(BusyGuard, OneHolderAtATimeAndReleasedOnEveryPath) {
    std::atomic<bool> flag{false};
    {
        // Only one guard can hold the flag: a second try_take fails until release clears it.
        auto first = core::BusyGuard::try_take(flag);
        ASSERT_TRUE(first);
        EXPECT_FALSE(core::BusyGuard::try_take(flag));
        first->release();
        EXPECT_FALSE(flag.load());
        auto again = core::BusyGuard::try_take(flag);
        ASSERT_TRUE(again);
        // The moved-from guard must not release the flag; the moved-to one clears it when the
        // block ends.
        auto moved = std::move(*again);
        EXPECT_TRUE(flag.load());
    }
    EXPECT_FALSE(flag.load());
}

}  // namespace
