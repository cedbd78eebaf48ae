// The Claude Desktop installer against a loopback download server (the HTTP client, then the real
// curl) and scripted disk image, signature, architecture and copy tools: the new app replaces the
// old one only when every check passed, and a failure leaves the old app and no leftovers.
#include <gtest/gtest.h>

#include "claude/gateway_import.hpp"
#include "claude/installer.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "download_server.hpp"
#include "fake_tools.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using core::Json;
using testsupport::read_file;
using testsupport::write_file;

// Path the installer asks for on both the site host and the API host; every test registers its
// fake answer for the download under this path.
constexpr const char* kEntry = "/api/desktop/darwin/universal/dmg/latest/redirect";
constexpr std::size_t kMiB = 1048576;

// Knobs for the scripted tools. The defaults give a passing install: the team id matches the one
// in codesign's Authority line, ditto copies its first argument to its second, and detach deletes
// the app from the directory given as its second argument, as an unmount would.
struct Tools {
    std::string team = "Q6L2SF6YDW";
    std::string ditto = "cp -R \"$1\" \"$2\"";
    std::string detach = "rm -rf \"$2/Claude.app\"";
};

class ClaudeInstall : public ::testing::Test {
protected:
    // Runs after every member is built, so the temporary root and the environment overrides are
    // already in place. Every emitted message is kept in `sent` under `mutex`, which reports()
    // also takes. The old app gets the marker "old" so each test can tell whether it was replaced
    // ("new") or kept.
    ClaudeInstall() {
        auto created = claude::create_claude_app_state(root / "claude", nullptr);
        EXPECT_TRUE(created);
        state = *created;
        app.emit = [this](const Json& m) -> core::Status {
            std::lock_guard lock(mutex);
            sent.push_back(m);
            return {};
        };
        context = *claude::claude_install_context(app, *state);
        old_app = context.home / "Applications/Claude.app";
        write_file(old_app / "Contents/MacOS/Claude", "old");
    }
    // Members are destroyed only after this body, so the runtime stops while the servers,
    // overrides and temporary folder still exist.
    ~ClaudeInstall() override { core::stop_runtime(); }

    // hdiutil verify always succeeds, and attach writes an app whose binary holds "new" into the
    // mount point passed as the fifth argument. lipo always reports both architectures.
    void tools_for(const Tools& t) {
        tools.add("hdiutil", "case \"$1\" in\n"
                             "verify) exit 0;;\n"
                             "attach) mkdir -p \"$5/Claude.app/Contents/MacOS\" && printf new > \"$5/Claude.app/Contents/MacOS/Claude\";;\n"
                             "detach) " + t.detach + ";;\n"
                             "esac");
        // Any codesign call other than -dv succeeds. -dv prints, on stderr, the executable path
        // under the third argument, the authority line and the team id from `t`. A team that
        // differs from the authority line is what makes the signature check fail.
        tools.add("codesign", "[ \"$1\" = -dv ] || exit 0\n"
                              "echo \"Executable=$3/Contents/MacOS/Claude\" >&2\n"
                              "echo 'Authority=Developer ID Application: Anthropic, PBC (Q6L2SF6YDW)' >&2\n"
                              "echo 'TeamIdentifier=" + t.team + "' >&2");
        tools.add("lipo", "echo 'x86_64 arm64'");
        tools.add("ditto", t.ditto);
    }
    // The meta text of each progress message, in the order it was emitted.
    std::vector<std::string> reports() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& m : sent)
            if (m["type"] == "progress") out.push_back(m["meta"].get<std::string>());
        return out;
    }
    // Reduces each logged call to its tool name, plus the first argument for hdiutil and codesign.
    // For example, "codesign -dv /m/x.app" gives "codesign -dv". When there is no further space,
    // find returns npos and substr simply runs to the end.
    std::vector<std::string> tool_names() {
        std::vector<std::string> out;
        for (const auto& call : tools.calls()) {
            std::string name = call.substr(0, call.find(' '));
            if (name == "hdiutil" || name == "codesign") name += " " + call.substr(name.size() + 1, call.find(' ', name.size() + 1) - name.size() - 1);
            out.push_back(name);
        }
        return out;
    }
    // Sorted so comparisons do not depend on directory order; a missing folder gives an empty
    // list.
    std::vector<std::string> entries(const fs::path& dir) {
        std::vector<std::string> out;
        if (fs::exists(dir))
            for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path image_dir() { return context.home / "Downloads/Claude安装包"; }

    // Members are built in declaration order. The root comes first because the appdata overrides
    // use its path, and the servers come before the site overrides because those take their URLs.
    testsupport::TempDir root;
    testsupport::ScopedEnv test_root{"MORVEL_TEST_APPDATA", root.path().string()};
    testsupport::ScopedEnv claude_root{"OSTREL_TEST_APPDATA", (root / "claude").string()};
    testsupport::DownloadServer server;
    // The API host sits on a second loopback address, so it can fail or succeed apart from the
    // site host.
    testsupport::DownloadServer api{"127.0.0.2"};
    testsupport::ScopedEnv site{"MORVEL_TEST_CLAUDE_SITE", server.url("")};
    testsupport::ScopedEnv api_site{"MORVEL_TEST_CLAUDE_API_SITE", api.url("")};
    testsupport::FakeTools tools;
    std::shared_ptr<claude::AppState> state;
    claude::AppHandle app;
    claude::ClaudeInstallContext context;
    fs::path old_app;
    std::mutex mutex;
    std::vector<Json> sent;
};

// The expected tool log shows the app being checked twice, once on the mounted image and once
// after the copy, with detach running last.
TEST_F(ClaudeInstall, ReplacesTheOldAppAndWritesTheRecord) {
    tools_for({});
    const std::string image = testsupport::dmg_bytes(2 * kMiB);
    server.file(kEntry, image);
    auto installed = claude::install_claude_app(context);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, old_app);
    EXPECT_EQ(read_file(old_app / "Contents/MacOS/Claude"), "new");
    EXPECT_EQ(read_file(context.install_record_path), (Json{{"path", old_app.string()}}.dump()));
    EXPECT_EQ(entries(old_app.parent_path()), std::vector<std::string>{"Claude.app"}) << "no staging folder is left";
    EXPECT_EQ(entries(image_dir()), std::vector<std::string>{"Claude.dmg"});
    EXPECT_EQ(read_file(image_dir() / "Claude.dmg"), image);
    EXPECT_EQ(tool_names(), (std::vector<std::string>{"hdiutil verify", "hdiutil attach", "codesign --verify",
                                                      "codesign -dv", "lipo", "ditto", "codesign --verify",
                                                      "codesign -dv", "lipo", "hdiutil detach"}));
    auto r = reports();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.front(), "正在下载 Claude 官方安装包…");
    EXPECT_EQ(r.back(), "正在校验官方签名并安装…");
}

// The first answer is HTML and is refused. The retry then gets the image, and the retry notice
// quotes the status and the content type.
TEST_F(ClaudeInstall, AnHtmlAnswerIsNotSavedAndCurlFetchesTheImage) {
    tools_for({});
    const std::string image = testsupport::dmg_bytes(2 * kMiB);
    int calls = 0;
    server.srv().Get(kEntry, [&](const httplib::Request&, httplib::Response& res) {
        if (calls++ == 0) return res.set_content("<html>challenge</html>", "text/html; charset=utf-8");
        res.set_content(image, "application/octet-stream");
    });
    auto installed = claude::install_claude_app(context);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(calls, 2) << "the HTTP client, then curl";
    EXPECT_EQ(read_file(image_dir() / "Claude.dmg"), image);
    const auto r = reports();
    EXPECT_NE(std::find(r.begin(), r.end(),
                        "下载入口没有返回完整的安装文件（HTTP 200，类型 text/html; charset=utf-8）。 正在重试官方入口…"),
              r.end());
}

// Each case makes both hosts fail in the same way. The error must start with the shared
// download-failure prefix followed by the case's own text.
TEST_F(ClaudeInstall, DownloadsThatFailKeepTheEarlierImageAndLeaveNothing) {
    struct Case {
        std::string name;
        std::function<void(testsupport::DownloadServer&)> serve;
        std::string last_error_start;
    };
    const std::vector<Case> cases = {
        {"not found", [](auto& s) { s.status(kEntry, 404); }, "服务器没有返回完整的安装文件（HTTP 404）。"},
        {"body broken off", [](auto& s) { s.broken(kEntry, 4 * kMiB, 2 * kMiB); }, "服务器没有返回完整的安装文件（HTTP "},
        {"no trailer", [](auto& s) { s.file(kEntry, testsupport::dmg_bytes(2 * kMiB, false)); },
         "下载内容不是有效的 Mac DMG 安装包。"},
        {"too short", [](auto& s) { s.chunked(kEntry, testsupport::dmg_bytes(1023)); }, "下载文件过短，无法作为安装包。"},
    };
    tools_for({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh servers for every case, so the request counts start at zero. The two overrides
        // below replace the fixture's URLs only until the end of this iteration.
        testsupport::DownloadServer web, other{"127.0.0.2"};
        c.serve(web);
        c.serve(other);
        testsupport::ScopedEnv s{"MORVEL_TEST_CLAUDE_SITE", web.url("")};
        testsupport::ScopedEnv a{"MORVEL_TEST_CLAUDE_API_SITE", other.url("")};
        // This file must come through the failed download untouched; a partial download must not
        // replace it.
        write_file(image_dir() / "Claude.dmg", "earlier image");
        {
            // Cleared so that only this case's progress messages are counted.
            std::lock_guard lock(mutex);
            sent.clear();
        }
        auto installed = claude::install_claude_app(context);
        ASSERT_FALSE(installed);
        // rfind with position 0 only matches at the start, so this is a starts-with check.
        EXPECT_EQ(installed.error().rfind("官方安装包下载失败：" + c.last_error_start, 0), 0u) << installed.error();
        EXPECT_EQ(web.requests(), 2) << "the HTTP client and curl";
        EXPECT_EQ(other.requests(), 2) << "the API host is tried too";
        const auto r = reports();
        // Two requests to each host make four attempts, and one retry notice is expected for each
        // of them.
        EXPECT_EQ(std::count_if(r.begin(), r.end(),
                                [](const std::string& t) { return t.find(" 正在重试官方入口…") != std::string::npos; }),
                  4);
        // The card shows Chinese only: none of curl's own (English) lines, nor the HTTP client's.
        for (const auto& t : r) {
            EXPECT_EQ(t.find("curl"), std::string::npos) << t;
            EXPECT_EQ(t.find("fetch failed"), std::string::npos) << t;
        }
        EXPECT_EQ(installed.error().find("curl"), std::string::npos) << installed.error();
        EXPECT_EQ(entries(image_dir()), std::vector<std::string>{"Claude.dmg"});
        EXPECT_EQ(read_file(image_dir() / "Claude.dmg"), "earlier image");
        EXPECT_EQ(read_file(old_app / "Contents/MacOS/Claude"), "old");
    }
}

TEST_F(ClaudeInstall, ARefusedAppOrAFailedCopyKeepsTheOldApp) {
    struct Case {
        std::string name;
        Tools tools;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"team id mismatch", {.team = "ZZZZZZZZZZ"}, "Claude 应用的官方签名未通过校验。"},
        {"failing copy", {.ditto = "echo 'no space' >&2; exit 1"}, "系统操作失败（1）：no space\n"},
    };
    server.file(kEntry, testsupport::dmg_bytes(2 * kMiB));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the tool log so that tool_names() shows only this case's calls.
        fs::remove(tools.log_path());
        tools_for(c.tools);
        auto installed = claude::install_claude_app(context);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), c.error);
        EXPECT_EQ(read_file(old_app / "Contents/MacOS/Claude"), "old");
        EXPECT_EQ(entries(old_app.parent_path()), std::vector<std::string>{"Claude.app"});
        // Even after a refusal or a failed copy, the image is still detached at the end.
        EXPECT_EQ(tool_names().back(), "hdiutil detach");
        EXPECT_FALSE(fs::exists(context.install_record_path));
    }
}

// The copy has already put "new" in place, yet the error from the detach step is still what the
// install returns.
TEST_F(ClaudeInstall, AFailedDetachIsTheOutcome) {
    tools_for({.detach = "echo busy >&2; exit 1"});
    server.file(kEntry, testsupport::dmg_bytes(2 * kMiB));
    auto installed = claude::install_claude_app(context);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "系统操作失败（1）：busy\n");
    EXPECT_EQ(read_file(old_app / "Contents/MacOS/Claude"), "new");
}

// Both hosts answer 404, so the operation fails. Progress messages are skipped. The step turns to
// error third from the end, and the busy flag is cleared last.
TEST_F(ClaudeInstall, TheInstallActionEndsItsStepTile) {
    tools_for({});
    server.status(kEntry, 404);
    api.status(kEntry, 404);
    auto result = claude::run_claude_operation(app, *state, "install-online");
    ASSERT_FALSE(result);
    std::vector<std::string> kinds;
    for (const auto& m : sent)
        if (m["type"] != "progress") kinds.push_back(m.dump());
    ASSERT_GE(kinds.size(), 4u);
    EXPECT_EQ(kinds[0], R"({"type":"install-operation","busy":true})");
    EXPECT_EQ(kinds[1], R"({"type":"step","id":"install-codex","state":"running"})");
    EXPECT_EQ(kinds[kinds.size() - 3], R"({"type":"step","id":"install-codex","state":"error"})");
    EXPECT_EQ(kinds.back(), R"({"type":"install-operation","busy":false})");
}

// With both test roots unset the installer uses the real system tools. With hdiutil absent it
// stops before reporting anything or creating the Downloads folder.
TEST(ClaudeInstallOutsideTests, RefusesBeforeDownloadingWhenAToolIsMissing) {
    testsupport::TempDir home;
    testsupport::ScopedEnv no_test{"MORVEL_TEST_APPDATA", std::nullopt};
    testsupport::ScopedEnv no_claude_test{"OSTREL_TEST_APPDATA", std::nullopt};
    claude::ClaudeInstallContext context;
    context.home = home.path();
    std::vector<std::string> reports;
    context.report = [&](const std::string& text, bool, double) { reports.push_back(text); };
    auto installed = claude::install_claude_app(context);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "此系统上没有 hdiutil，无法完成该操作。");
    EXPECT_TRUE(reports.empty());
    EXPECT_FALSE(fs::exists(home.path() / "Downloads"));
}

// Kept are regular files whose names start with the app name in any letter case and end in .dmg in
// any case. Partial downloads, other prefixes, other names and directories are dropped, and a
// missing folder gives an empty result.
TEST(ClaudeDownloads, ScanKeepsClaudeImagesOnly) {
    testsupport::TempDir dir;
    for (const char* name : {"Claude-1.2.dmg", "CLAUDE.DMG", "Claude.dmg.part", "ostrel-claude.dmg", "other.dmg"})
        write_file(dir / name, "x");
    fs::create_directories(dir / "claude-folder.dmg");
    std::vector<std::string> names;
    for (const auto& [path, stamp] : claude::find_downloaded_claude_dmg(dir.path())) names.push_back(path.filename());
    EXPECT_EQ(names, (std::vector<std::string>{"CLAUDE.DMG", "Claude-1.2.dmg"}));
    EXPECT_TRUE(claude::find_downloaded_claude_dmg(dir / "missing").empty());
}

}  // namespace

namespace {

// The test feeds pick_browser_dmg the snapshot taken before the download, the previous poll and
// the current poll. A file is picked only when it is absent from the before snapshot and unchanged
// since the previous poll. Here the third poll finally sees the fresh image at the same size
// twice.
TEST(ClaudeDownloads, TheBrowserImageIsNewAndSettledForOnePoll) {
    testsupport::TempDir dir;
    const fs::path old_image = dir / "Claude-old.dmg", fresh = dir / "Claude.dmg", bad = dir / "Claude-bad.dmg";
    write_file(old_image, testsupport::dmg_bytes(2048));
    const auto before = claude::find_downloaded_claude_dmg(dir.path());
    write_file(bad, testsupport::dmg_bytes(2048, false));
    write_file(fresh, testsupport::dmg_bytes(1024));
    const auto first = claude::find_downloaded_claude_dmg(dir.path());
    EXPECT_EQ(claude::pick_browser_dmg(before, {}, first), std::nullopt) << "a file needs two polls";
    write_file(fresh, testsupport::dmg_bytes(4096));  // still growing
    const auto second = claude::find_downloaded_claude_dmg(dir.path());
    EXPECT_EQ(claude::pick_browser_dmg(before, first, second), std::nullopt);
    const auto third = claude::find_downloaded_claude_dmg(dir.path());
    EXPECT_EQ(claude::pick_browser_dmg(before, second, third), fresh)
        << "the old image is unchanged and the one without a trailer fails its check";
}

}  // namespace
