/*
 * Starts or restarts the installed app. It locates the app, optionally asks a running copy to quit
 * and polls until its process is gone, then opens the app and reports the result to the page as
 * status, toast and log line.
 */
#include "zcode/process_control.hpp"

#include <thread>

#include "zcode/macos.hpp"
#include "zcode/messages.hpp"

namespace zcode {

core::Status restart_zcode(const AppHandle& app, AppState& state, bool restart) {
    auto found = find_zcode_app();
    if (!found) return core::fail(found.error());
    if (!*found) return core::fail("未找到 ZCode，请先点击安装 ZCode。");
    const std::filesystem::path& zcode_app = **found;

    if (restart) {
        auto running = zcode_process_running();
        if (!running) return core::fail(running.error());
        if (*running) {
            if (auto asked = request_zcode_quit(zcode_app); !asked) return asked;
            const QuitWait wait = state.quit_wait;
            bool gone = false;
            // With checks 10 and an interval of 500 ms the wait lasts at most about five seconds.
            // An error from the process check ends the wait at once with that error.
            for (int check = 0; check < wait.checks && !gone; ++check) {
                auto still = zcode_process_running();
                if (!still) return core::fail(still.error());
                gone = !*still;
                // Runs on a pool thread of its own; the page stays responsive meanwhile.
                if (!gone) std::this_thread::sleep_for(wait.interval);
            }
            if (!gone) return core::fail("ZCode 尚未退出，请先处理软件中的确认窗口后重试。");
        }
    }

    // Also reached on restart when no copy was running, so a restart then acts as a plain start.
    if (auto opened = open_zcode_app(zcode_app); !opened) return opened;
    const char* text = restart ? "ZCode 已重启。" : "ZCode 已启动。";
    send_zcode_status(app, text);
    send_zcode_toast(app, text, false);
    write_zcode_log(app, text, "ok");
    return {};
}

}  // namespace zcode
