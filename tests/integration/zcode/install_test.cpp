// The ZCode installer against a loopback download server and scripted disk image, signature,
// architecture and copy tools: what ends up installed, which tools ran in which order, and that
// nothing is left in the Downloads folder (unless the image could not be detached).
#include <gtest/gtest.h>

#include "account/store.hpp"
#include "core/json.hpp"
#include "download_server.hpp"
#include "fake_tools.hpp"
#include "test_support.hpp"
#include "zcode/app_state.hpp"
#include "zcode/installer.hpp"

namespace {

namespace fs = std::filesystem;
using core::Json;

// One MiB in bytes; the tests size images in it. An 11 MiB image installs, while a 9 MiB one is
// rejected as incomplete.
constexpr std::size_t kMiB = 1048576;
// The image the install page links to. The fixture's server and each failure case serve their
// download under this path.
constexpr const char* kImage = "/zcode/electron/releases/3.16.0/macos-arm64/ZCode-3.16.0-mac-arm64.dmg";
// The release the installer falls back to when the install page yields no link (a 404 here). Its
// body is then sent without a length.
constexpr const char* kFallback = "/zcode/electron/releases/3.15.3/macos-arm64/ZCode-3.15.3-mac-arm64.dmg";
// The error expected for both a failing signature check and a failing copy. The two cases share
// it, so only the tool log tells them apart.
constexpr const char* kNotDone = "macOS 系统操作未完成，请检查应用权限或安装包。";

// Shell bodies for the fake tools. The defaults make every step pass: lipo reports both
// architectures, codesign succeeds, ditto copies its source to its target, and detach removes the
// app that attach placed in the mount folder, as a real detach would empty it.
struct Scenario {
    std::string lipo = "echo 'x86_64 arm64'";
    std::string codesign = "exit 0";
    std::string ditto = "cp -R \"$1\" \"$2\"";
    std::string detach = "rm -rf \"$2/ZCode.app\"";
};

class ZcodeInstall : public ::testing::Test {
protected:
    // The state lives under data/zcode with its own account store. The emit hook records every
    // message in `sent` and always reports success, so the installer never takes an emit failure
    // path.
    ZcodeInstall() {
        auto created = zcode::create_zcode_app_state(data / "zcode", std::make_shared<account::AccountStore>());
        EXPECT_TRUE(created);
        state = *created;
        app.emit = [this](const Json& m) {
            sent.push_back(m);
            return core::Status{};
        };
    }

    // The install page with the image link among others.
    void link_page() {
        // Two links on one page: the installer has to pick the one for kImage, not /other.dmg.
        server.typed("/cn/docs/install",
                     "<a href=\"" + server.url(kImage) + "\">macOS</a> <a href=\"" + server.url("/other.dmg") + "\">",
                     "text/html");
    }

    // The fake hdiutil dispatches on its first argument. attach builds a ZCode.app with a program
    // at its sixth argument, so the installer's attach call must pass the mount folder in that
    // position. Only detach varies by scenario.
    void tools_for(const Scenario& s) {
        tools.add("hdiutil", "case \"$1\" in\n"
                             "verify) exit 0;;\n"
                             "attach) mkdir -p \"$6/ZCode.app/Contents/MacOS\" && printf x > \"$6/ZCode.app/Contents/MacOS/ZCode\";;\n"
                             "detach) " + s.detach + ";;\n"
                             "esac");
        tools.add("lipo", s.lipo);
        tools.add("codesign", s.codesign);
        tools.add("ditto", s.ditto);
    }

    // Clearing `sent` first means each install's messages are checked on their own, as in the
    // second run of the first test.
    core::Status install() {
        sent.clear();
        return zcode::install_zcode(app, *state);
    }

    // Reduces each logged call to its program name and, for hdiutil, its subcommand. "hdiutil " is
    // 8 characters, so the subcommand starts at index 8. For example, "hdiutil attach -nobrowse …"
    // becomes "hdiutil attach". With no further space, find returns npos and substr takes the rest
    // of the line.
    std::vector<std::string> tool_names() {
        std::vector<std::string> out;
        for (const auto& call : tools.calls()) {
            std::string line = call.substr(0, call.find(' '));
            if (line == "hdiutil") line += " " + call.substr(8, call.find(' ', 8) - 8);
            out.push_back(line);
        }
        return out;
    }

    // An absent Downloads folder lists as empty, so a folder never created and one removed after
    // the run both count as clean.
    std::vector<std::string> downloads() {
        std::vector<std::string> out;
        if (fs::exists(data / "Downloads"))
            for (const auto& e : fs::directory_iterator(data / "Downloads")) out.push_back(e.path().filename());
        return out;
    }
    std::vector<std::string> user_apps() {
        std::vector<std::string> out;
        if (fs::exists(data / "zcode/home/Applications"))
            for (const auto& e : fs::directory_iterator(data / "zcode/home/Applications")) out.push_back(e.path().filename());
        return out;
    }

    // Members are built in declaration order. data and root exist before the constructor body uses
    // data, and server exists before site reads its URL. Both environment variables point the
    // installer at this temporary root and at the loopback server.
    testsupport::TempDir data;
    testsupport::ScopedEnv root{"MORVEL_TEST_APPDATA", data.path().string()};
    testsupport::DownloadServer server;
    testsupport::ScopedEnv site{"MORVEL_TEST_ZCODE_SITE", server.url("")};
    testsupport::FakeTools tools;
    std::shared_ptr<zcode::AppState> state;
    zcode::AppHandle app;
    std::vector<Json> sent;
};

TEST_F(ZcodeInstall, InstallsTheLinkedImageIntoTheApplicationsFolder) {
    tools_for({});
    link_page();
    // With a system Applications folder present, the app is installed there and not into the
    // user's folder (compare the fallback test).
    fs::create_directories(data / "Applications");
    server.file(kImage, testsupport::dmg_bytes(11 * kMiB));
    auto result = install();
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(fs::is_regular_file(data / "Applications/ZCode.app/Contents/MacOS/ZCode"));
    // Both architectures are checked twice: on the mounted app before the signature check, and on
    // the installed copy after ditto. Detaching comes last.
    EXPECT_EQ(tool_names(), (std::vector<std::string>{"hdiutil verify", "hdiutil attach", "lipo", "codesign", "ditto",
                                                      "lipo", "hdiutil detach"}));
    EXPECT_EQ(downloads(), std::vector<std::string>{}) << "the work folder is gone";
    EXPECT_EQ(user_apps(), std::vector<std::string>{}) << "no temporary app is left";
    // The first two and last five messages are fixed. Download progress in between may vary in
    // count, so the tail is indexed from the end.
    ASSERT_GE(sent.size(), 6u);
    EXPECT_EQ(sent.front().dump(), R"({"type":"step","id":"install-zcode","state":"running"})");
    EXPECT_EQ(sent[1].dump(), R"({"type":"progress","label":"正在下载 ZCode…","percent":0,"indeterminate":true})");
    const std::size_t n = sent.size();
    EXPECT_EQ(sent[n - 5].dump(), R"({"type":"progress","label":"正在校验并安装 ZCode…","percent":100,"indeterminate":true})");
    EXPECT_EQ(sent[n - 4].dump(),
              R"({"type":"progress","label":"ZCode 安装完成","percent":100,"done":true,"indeterminate":false})");
    EXPECT_EQ(sent[n - 3].dump(), R"({"type":"step","id":"install-zcode","state":"success"})");
    EXPECT_EQ(sent[n - 2]["text"], "ZCode 已安装，可以导入模型或启动。");
    EXPECT_EQ(sent[n - 1]["message"], "ZCode 已安装");

    // Installed for Apple silicon: the next run only confirms it.
    const int requests = server.requests();
    ASSERT_TRUE(install());
    EXPECT_EQ(server.requests(), requests);
    EXPECT_EQ(sent.size(), 4u);
}

// A long run of version digits that leads nowhere, then the link: the page is searched in linear
// time (a backtracking search recursed once per character here and overflowed the stack).
TEST_F(ZcodeInstall, ALongInstallPageIsSearchedWithoutRecursion) {
    tools_for({});
    // 300000 digits after the releases path and 100000 dots come before the real link. No system
    // Applications folder exists here, so success is seen in the user's folder.
    const std::string page = server.url("/zcode/electron/releases/") + std::string(300000, '1') + "/x " +
                             std::string(100000, '.') + " <a href=\"" + server.url(kImage) + "\">macOS</a>";
    server.typed("/cn/docs/install", page, "text/html");
    server.file(kImage, testsupport::dmg_bytes(11 * kMiB));
    auto result = install();
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(fs::is_regular_file(data / "zcode/home/Applications/ZCode.app/Contents/MacOS/ZCode"));
}

TEST_F(ZcodeInstall, AMissingLinkLeadsToTheKnownReleaseAndALengthlessBodyIsTaken) {
    tools_for({});
    // A 404 install page sends the installer to kFallback. Serving that file chunked means the
    // body has no Content-Length.
    server.srv().Get("/cn/docs/install", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server.chunked(kFallback, testsupport::dmg_bytes(11 * kMiB));
    auto result = install();
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(fs::is_regular_file(data / "zcode/home/Applications/ZCode.app/Contents/MacOS/ZCode"))
        << "without a system applications folder the app goes to the user's";
    EXPECT_EQ(tool_names().back(), "hdiutil detach");
    EXPECT_EQ(tool_names()[tool_names().size() - 2], "lipo") << "the copy that was installed is checked";
}

// Each case gets its own server and site variable, and the fixture's are restored when the case's
// scope ends. Every failure must leave no work folder, no user app and no system app.
TEST_F(ZcodeInstall, FailuresCleanUpAndKeepWhatWasInstalled) {
    struct Case {
        std::string name;
        std::function<void(testsupport::DownloadServer&)> serve;
        Scenario tools;
        std::string error;
        std::vector<std::string> ran;
    };
    // Serves a well-formed image of the given size: 9 MiB fails as too short, 11 MiB gets far
    // enough to run the tools.
    auto image = [](std::size_t size) {
        return [size](testsupport::DownloadServer& s) { s.file(kImage, testsupport::dmg_bytes(size)); };
    };
    const std::vector<Case> cases = {
        {"not found", [](auto& s) { s.status(kImage, 404); }, {}, "ZCode 官方下载暂时不可用，请稍后重试。", {}},
        {"short image", image(9 * kMiB), {}, "安装包下载不完整，请重试。", {}},
        {"body broken off", [](auto& s) { s.broken(kImage, 20 * kMiB, 12 * kMiB); }, {}, "安装包下载不完整，请重试。", {}},
        {"huge length", [](auto& s) { s.broken(kImage, 2'000'000'000ull, kMiB); }, {}, "安装包下载不完整，请重试。", {}},
        {"plain http redirect to another host", [](auto& s) { s.redirect(kImage, "http://127.0.0.2:1/x.dmg"); }, {},
         "ZCode 官方下载暂时不可用，请稍后重试。", {}},
        {"wrong architecture", image(11 * kMiB), {.lipo = "echo x86_64"},
         "检测到的 ZCode 不支持 Apple Silicon，请先移除旧应用后安装 M 芯片版本。",
         {"hdiutil verify", "hdiutil attach", "lipo", "hdiutil detach"}},
        {"bad signature", image(11 * kMiB), {.codesign = "exit 1"}, kNotDone,
         {"hdiutil verify", "hdiutil attach", "lipo", "codesign", "hdiutil detach"}},
        {"failing copy", image(11 * kMiB), {.ditto = "mkdir -p \"$2\"; exit 1"}, kNotDone,
         {"hdiutil verify", "hdiutil attach", "lipo", "codesign", "ditto", "hdiutil detach"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the tool log keeps earlier cases' calls out of this case's tool_names. An empty
        // `ran` means the download failed before any tool ran.
        fs::remove(tools.log_path());
        tools_for(c.tools);
        testsupport::DownloadServer own;
        c.serve(own);
        own.typed("/cn/docs/install", "<a href=\"" + own.url(kImage) + "\">", "text/html");
        testsupport::ScopedEnv own_site{"MORVEL_TEST_ZCODE_SITE", own.url("")};
        auto result = install();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(tool_names(), c.ran);
        EXPECT_EQ(downloads(), std::vector<std::string>{});
        EXPECT_EQ(user_apps(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(data / "Applications/ZCode.app"));
    }
}

// Signing fails and the detach fails too. The work folder is kept with the still-mounted app
// inside, and the mount folder is exactly owner read, write and execute (0700).
TEST_F(ZcodeInstall, AnImageThatStaysMountedKeepsItsFolder) {
    tools_for({.codesign = "exit 1", .detach = "exit 1"});
    link_page();
    server.file(kImage, testsupport::dmg_bytes(11 * kMiB));
    ASSERT_FALSE(install());
    const auto left = downloads();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(fs::exists(data / "Downloads" / left[0] / "mount/ZCode.app"));
    EXPECT_EQ(fs::status(data / "Downloads" / left[0] / "mount").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ZcodeInstall, AnAppThatAppearsMeanwhileIsNotReplaced) {
    tools_for({});
    link_page();
    // The callback creates the bundle folder while the image is being served. It has no program,
    // so it would not count as installed, yet the installer must still leave it alone.
    server.file(kImage, testsupport::dmg_bytes(11 * kMiB), [this] {
        fs::create_directories(data / "Applications/ZCode.app/Contents");  // no program: not "installed"
    });
    auto result = install();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "安装期间应用目录发生变化，请重试。");
    EXPECT_FALSE(fs::exists(data / "Applications/ZCode.app/Contents/MacOS"));
    EXPECT_EQ(user_apps(), std::vector<std::string>{});
    EXPECT_EQ(downloads(), std::vector<std::string>{});
}

// No test root, and HOME is an empty folder. The installer stops at the missing hdiutil before
// creating Downloads, so one message is sent and none of them is progress.
TEST(ZcodeInstallOutsideTests, RefusesBeforeDownloadingWhenAToolIsMissing) {
    testsupport::TempDir home;
    testsupport::ScopedEnv no_test{"MORVEL_TEST_APPDATA", std::nullopt};
    testsupport::ScopedEnv user_home{"HOME", home.path().string()};
    std::vector<Json> sent;
    zcode::AppHandle app;
    app.emit = [&](const Json& m) {
        sent.push_back(m);
        return core::Status{};
    };
    zcode::AppState state;
    auto result = zcode::install_zcode(app, state);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "此系统上没有 hdiutil，无法完成该操作。");
    EXPECT_FALSE(fs::exists(home.path() / "Downloads"));
    ASSERT_EQ(sent.size(), 1u) << "no download progress";
}

}  // namespace
