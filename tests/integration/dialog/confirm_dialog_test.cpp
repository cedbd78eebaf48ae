#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "core/runtime.hpp"
#include "platform/dialog.hpp"
#include "platform/webview.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;

// The real GTK dialog on a private display; the responder answers it once it is on screen.
TEST(ConfirmDialog, AWarningWithOkAndCancelAnsweredFromAnyThread) {
    testsupport::XServer x;
    testsupport::ScopedEnv display("DISPLAY", x.display());
    ASSERT_TRUE(platform::init_ui().ok());

    std::mutex mutex;
    std::vector<platform::DialogSeen> seen;
    bool answer = true;
    platform::set_dialog_responder([&](const platform::DialogSeen& d) {
        std::lock_guard lock(mutex);
        seen.push_back(d);
        return answer;
    });

    // From a worker thread: the dialog is shown by the UI thread, whose loop keeps turning.
    for (bool given : {true, false}) {
        {
            std::lock_guard lock(mutex);
            answer = given;
        }
        auto answered = std::make_shared<std::promise<bool>>();
        auto result = answered->get_future();
        // Detached: a dialog that is never answered must fail the test, not hang it.
        std::thread([answered] { answered->set_value(platform::confirm_warning("恢复本地对话", "继续吗？")); }).detach();
        ASSERT_TRUE(platform::pump_main_loop(
            [&] { return result.wait_for(0ms) == std::future_status::ready; }, 20s));
        EXPECT_EQ(result.get(), given);
    }
    // From a task of the UI thread's loop itself: it turns the loop while it waits.
    {
        std::lock_guard lock(mutex);
        answer = true;
    }
    std::optional<bool> from_ui;
    core::post_to_main([&] { from_ui = platform::confirm_warning("标题", "正文"); });
    ASSERT_TRUE(platform::pump_main_loop([&] { return from_ui.has_value(); }, 20s));
    EXPECT_TRUE(*from_ui);

    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].title, "恢复本地对话");
    EXPECT_EQ(seen[0].text, "继续吗？");
    EXPECT_TRUE(seen[0].warning);
    EXPECT_TRUE(seen[0].ok_and_cancel);
    // The program's own labels, whatever the locale; Return confirms.
    EXPECT_EQ(seen[0].ok_label, "确定");
    EXPECT_EQ(seen[0].cancel_label, "取消");
    EXPECT_TRUE(seen[0].return_answers_ok);
    EXPECT_EQ(seen[2].title, "标题");
    platform::set_dialog_responder({});
}

// Quitting answers a confirmation nobody answered with no (the worker waiting on it would
// otherwise hold the orderly stop for ever), and later ones at once. Dismissal is for good, so
// this runs last.
TEST(ConfirmDialog, ZQuittingAnswersWhatIsStillAwaitedWithNo) {
    testsupport::XServer x;
    testsupport::ScopedEnv display("DISPLAY", x.display());
    ASSERT_TRUE(platform::init_ui().ok());
    std::atomic<bool> shown{false};
    platform::set_dialog_responder([&](const platform::DialogSeen&) {
        shown = true;
        return true;
    });
    // The responder answers only dialogs on screen; this one is never put on screen because
    // the main loop is not turned, as after the loop has ended at quit.
    auto answered = std::make_shared<std::promise<bool>>();
    auto result = answered->get_future();
    std::thread([answered] { answered->set_value(platform::confirm_warning("恢复本地对话", "继续吗？")); }).detach();
    EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);
    platform::dismiss_dialogs();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(result.get());
    EXPECT_FALSE(platform::confirm_warning("标题", "正文"));
    EXPECT_FALSE(shown.load());
    platform::set_dialog_responder({});
}

}  // namespace
