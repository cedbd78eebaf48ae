// The Codex disk image download against a loopback server: the file lands under a free name in
// the Downloads folder only when complete, every failure leaves nothing behind, and the page
// sees the step, progress and status of each outcome.
#include <gtest/gtest.h>

#include "codex/dmg_download.hpp"
#include "codex/page_actions.hpp"
#include "download_server.hpp"
#include "fake_tools.hpp"
#include "harness.hpp"

namespace {

using codextest::Harness;
using codextest::Json;
namespace fs = std::filesystem;

// Exactly 1024 × 1024 bytes. The first test expects a body of 3 * kMiB to be shown as "3.0 MB".
constexpr std::size_t kMiB = 1048576;

// Sorted file names, or empty when the folder is absent. A failure that never created Downloads
// therefore passes the same check as one that cleaned up after itself.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The summary shows progress messages only as the bare word "progress", so their fields are read
// here, in arrival order.
std::vector<Json> progress_of(Harness& h) {
    std::vector<Json> out;
    for (const Json& m : h.messages())
        if (m.value("type", "") == "progress") out.push_back(m);
    return out;
}

// A harness, a server for the image and the tool stubs for open. The URL variable is declared
// last, so it is destroyed first and is unset before the server and harness go.
struct DownloadRun {
    Harness h;
    testsupport::DownloadServer server;
    testsupport::FakeTools tools;
    std::optional<testsupport::ScopedEnv> url;
    fs::path downloads() { return h.root() / "Downloads"; }
    core::Status go(const std::string& path) {
        // emplace replaces any earlier variable, so the download always targets this path on this
        // run's server.
        url.emplace("MORVEL_TEST_CODEX_DMG_URL", server.url(path));
        return codex::download_codex_dmg(h.app);
    }
};

TEST(CodexDmgDownload, SavesTheImageUnderAFreeNameAndRevealsIt) {
    DownloadRun r;
    r.tools.add("open", "exit 0");
    const std::string body = testsupport::dmg_bytes(3 * kMiB);
    r.server.file("/img", body);
    fs::create_directories(r.downloads());
    // Codex.dmg and Codex (1).dmg are taken, so the first free name is Codex (2).dmg, and both
    // older files must keep their contents.
    testsupport::write_file(r.downloads() / "Codex.dmg", "old");
    testsupport::write_file(r.downloads() / "Codex (1).dmg", "older");

    auto result = r.go("/img");
    ASSERT_TRUE(result) << result.error();
    const fs::path target = r.downloads() / "Codex (2).dmg";
    EXPECT_EQ(testsupport::read_file(target), body);
    EXPECT_EQ(testsupport::read_file(r.downloads() / "Codex.dmg"), "old");
    EXPECT_EQ(names_in(r.downloads()), (std::vector<std::string>{"Codex (1).dmg", "Codex (2).dmg", "Codex.dmg"}));
    // Exactly one reveal, with the final name rather than a partial file.
    EXPECT_EQ(r.tools.calls(), std::vector<std::string>{"open -R " + target.string()});
    // Progress messages are dropped because only bounds are set on their count. The rest must come
    // in this exact order.
    std::vector<std::string> others;
    for (const auto& line : r.h.summary())
        if (line != "progress") others.push_back(line);
    EXPECT_EQ(others, (std::vector<std::string>{"step:install-codex:running", "status:正在下载 Codex Apple 芯片版…",
                                                "step:install-codex:success", "status:Codex 安装包已下载",
                                                "toast:下载完成，请在 Finder 中双击 DMG 安装",
                                                "log/ok:Codex Apple 芯片版安装包已下载到 " + target.string()}));
    auto progress = progress_of(r.h);
    // The first progress message is the connect notice and the last is the closing one, so at
    // least one percentage message lies between them.
    ASSERT_GE(progress.size(), 3u);
    EXPECT_LE(progress.size(), 47u) << "at most one message per 2 percentage points";
    EXPECT_EQ(progress.front()["meta"], "正在连接官方下载服务器…");
    // Starting from 5, each middle percentage must be at least 2 above the one before. For
    // example, 7, 9, 12 passes, but 7, 8 fails. The loop bounds skip the first and last messages.
    unsigned last = 5;
    for (std::size_t i = 1; i + 1 < progress.size(); ++i) {
        const unsigned p = progress[i]["percent"].get<unsigned>();
        EXPECT_GE(p, last + 2);
        last = p;
        EXPECT_FALSE(progress[i]["indeterminate"].get<bool>());
        // The length is known here, so each middle message shows the total after a slash.
        EXPECT_NE(progress[i]["meta"].get<std::string>().find(" / 3.0 MB"), std::string::npos);
    }
    EXPECT_EQ(progress.back()["label"], "Codex 下载完成");
    EXPECT_EQ(progress.back()["meta"], "已保存到 " + target.string());
}

TEST(CodexDmgDownload, ANameTakenDuringTheDownloadIsNotReplaced) {
    DownloadRun r;
    // The reveal fails with text on stderr. The download still counts as a success, and that text
    // ends the last log line.
    r.tools.add("open", "echo 'no window server' >&2; exit 1");
    const fs::path downloads = r.downloads();
    // The callback claims Codex.dmg while the body is being served. The finished file must then go
    // to Codex (1).dmg rather than replace the newcomer.
    r.server.file("/img", testsupport::dmg_bytes(2 * kMiB),
                  [downloads] { testsupport::write_file(downloads / "Codex.dmg", "appeared meanwhile"); });
    auto result = r.go("/img");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(testsupport::read_file(downloads / "Codex.dmg"), "appeared meanwhile");
    EXPECT_EQ(fs::file_size(downloads / "Codex (1).dmg"), 2 * kMiB);
    auto summary = r.h.summary();
    ASSERT_GE(summary.size(), 2u);
    // When the reveal fails, the toast points to the Downloads folder instead of the Finder
    // window.
    EXPECT_EQ(summary[summary.size() - 3], "toast:下载完成，请到“下载”文件夹双击 DMG 安装");
    EXPECT_EQ(summary.back(), "log/info:安装包已下载，但无法在 Finder 中显示：no window server");
}

TEST(CodexDmgDownload, WithoutALengthTheProgressStaysAtHalfAndShowsTheSize) {
    DownloadRun r;
    r.tools.add("open", "exit 0");
    // Chunked transfer sends no length, so no percentage can be computed from the body.
    r.server.chunked("/img", testsupport::dmg_bytes(2 * kMiB));
    auto result = r.go("/img");
    ASSERT_TRUE(result) << result.error();
    auto progress = progress_of(r.h);
    ASSERT_EQ(progress.size(), 3u) << "one message at 50 percent, then the closing one";
    EXPECT_EQ(progress[1]["percent"], 50);
    EXPECT_TRUE(progress[1]["indeterminate"].get<bool>());
    // The meta begins with the downloaded-amount prefix and contains no slash, since there is no
    // total to put after it.
    EXPECT_EQ(progress[1]["meta"].get<std::string>().rfind("已下载 ", 0), 0u);
    EXPECT_EQ(progress[1]["meta"].get<std::string>().find('/'), std::string::npos);
    // Without a length, the full body is still saved under the first free name.
    EXPECT_EQ(fs::file_size(r.downloads() / "Codex.dmg"), 2 * kMiB);
}

TEST(CodexDmgDownload, EveryFailureLeavesNothingAndEndsTheTileInError) {
    struct Case {
        std::string name;
        std::function<void(testsupport::DownloadServer&)> serve;
        std::string error;
        bool starts_only = false;  // the transport's own words follow
    };
    // The cases are a 404; a complete 500 KiB body that is still rejected as incomplete; 2 MiB
    // sent of a declared 4 MiB; a declared length of 2,000,000,000 bytes; a plain-http redirect to
    // another host; and a self-redirect that repeats until the redirect limit.
    const std::vector<Case> cases = {
        {"not found", [](auto& s) { s.status("/img", 404); }, "下载 Codex 失败：HTTP 404"},
        {"short image", [](auto& s) { s.file("/img", testsupport::dmg_bytes(500 * 1024)); },
         "下载到的 Codex 安装包不完整。"},
        // The read failed: the transport's own error follows.
        {"body broken off before its length", [](auto& s) { s.broken("/img", 4 * kMiB, 2 * kMiB); },
         "下载 Codex 失败：fetch failed: the connection was closed before the answer was complete", true},
        {"huge length", [](auto& s) { s.broken("/img", 2'000'000'000ull, 0); }, "Codex 安装包大小异常，已停止下载。"},
        // Plain http never leads to another host (only https may, as vendors serve files).
        {"plain http redirect to another host",
         [](auto& s) { s.redirect("/img", "http://127.0.0.2:1/codex-app-prod/Codex.dmg"); },
         "下载 Codex 失败：" + std::string(core::kRedirectLeavesHost)},
        {"more than ten redirects", [](auto& s) { s.redirect("/img", "/img"); }, "下载 Codex 失败：too many redirects"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadRun r;
        c.serve(r.server);
        auto result = r.go("/img");
        ASSERT_FALSE(result);
        // For the broken body, only the prefix is fixed, because the transport's wording follows
        // it.
        EXPECT_EQ(c.starts_only ? result.error().substr(0, c.error.size()) : result.error(), c.error);
        // The folder may not exist at all; names_in returns empty either way, which covers both
        // the final name and any partial file.
        EXPECT_EQ(names_in(r.downloads()), std::vector<std::string>{}) << "no file and no temporary file";
        // No reveal is attempted after a failure.
        EXPECT_TRUE(r.tools.calls().empty());
        auto summary = r.h.summary();
        ASSERT_GE(summary.size(), 3u);
        // The step ends in error, and the failure status is the very last message.
        EXPECT_EQ(summary[summary.size() - 2], "step:install-codex:error");
        EXPECT_EQ(summary.back(), "status:Codex 下载失败");
        auto progress = progress_of(r.h);
        // The closing progress message sets both error and done.
        EXPECT_EQ(progress.back()["label"], "Codex 下载失败");
        EXPECT_TRUE(progress.back()["error"].get<bool>());
        EXPECT_TRUE(progress.back()["done"].get<bool>());
    }
}

TEST(CodexDmgDownload, TheActionRowRunsTheDownload) {
    DownloadRun r;
    r.server.status("/img", 404);
    // The variable is set directly here, because go() is not used.
    r.url.emplace("MORVEL_TEST_CODEX_DMG_URL", r.server.url("/img"));
    auto result = codex::handle_codex_action(r.h.app, *r.h.state, Json{{"action", "install-apple-silicon"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "下载 Codex 失败：HTTP 404");
    // A single request shows that the action made one attempt and did not retry after the 404.
    EXPECT_EQ(r.server.requests(), 1);
}

}  // namespace
