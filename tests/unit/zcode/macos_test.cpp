// ZCode's places and the system tools run on it: the user home and configuration file of test
// mode, the installed app, and the architecture check through a scripted lipo.
#include "zcode/macos.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "zcode/paths.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::write_file;

// MORVEL_TEST_APPDATA moves the app-data root into a temporary folder, so the user home resolves
// to <tmp>/zcode/home. The config path then prefers provider_config.json, falls back to
// config.json only while that one exists alone, and returns to provider_config.json once both
// exist.
TEST(ZcodePaths, ConfigFileIsTheSchemaFileUnlessOnlyTheOlderOneExists) {
    testsupport::TempDir tmp;
    testsupport::ScopedEnv root{"MORVEL_TEST_APPDATA", tmp.path().string()};
    auto home = zcode::zcode_user_home();
    ASSERT_TRUE(home);
    EXPECT_EQ(*home, tmp.path() / "zcode/home");
    const fs::path v2 = *home / ".zcode/v2";

    EXPECT_EQ(zcode::zcode_config_path(*home), v2 / "provider_config.json");
    // Working out the path must not create the v2 folder.
    EXPECT_FALSE(fs::exists(v2)) << "only looks";
    fs::create_directories(v2);
    write_file(v2 / "config.json", "{}");
    EXPECT_EQ(zcode::zcode_config_path(*home), v2 / "config.json");
    write_file(v2 / "provider_config.json", "{}");
    EXPECT_EQ(zcode::zcode_config_path(*home), v2 / "provider_config.json");
    // zcode_config_dir takes no home argument, so it reaches the same v2 folder from the
    // environment variable set above.
    EXPECT_EQ(*zcode::zcode_config_dir(), v2);
}

// Two locations are searched: Applications under the test root and Applications under the test
// home. A bundle counts only when Contents/MacOS/ZCode is a regular file, and the root location
// wins when both qualify.
TEST(ZcodeApp, FoundInOrderOnlyWithItsProgram) {
    testsupport::TempDir tmp;
    testsupport::ScopedEnv root{"MORVEL_TEST_APPDATA", tmp.path().string()};
    const fs::path system_app = tmp.path() / "Applications/ZCode.app";
    const fs::path user_app = tmp.path() / "zcode/home/Applications/ZCode.app";
    // The returned wrapper is dereferenced to reach an inner value, which tests false while no
    // bundle qualifies.
    EXPECT_FALSE(*zcode::find_zcode_app());
    fs::create_directories(system_app / "Contents/MacOS/ZCode");  // a folder, not the program
    EXPECT_FALSE(*zcode::find_zcode_app());
    fs::create_directories(user_app / "Contents/MacOS");
    write_file(user_app / "Contents/MacOS/ZCode", "");
    EXPECT_EQ(*zcode::find_zcode_app(), user_app);
    // create_directories left ZCode as an empty folder, so fs::remove can delete it before a
    // regular file takes its place.
    fs::remove(system_app / "Contents/MacOS/ZCode");
    write_file(system_app / "Contents/MacOS/ZCode", "");
    EXPECT_EQ(*zcode::find_zcode_app(), system_app);
}

// MORVEL_TEST_TOOLS points the tool lookup at a second temporary folder, where each case installs
// its own lipo script.
TEST(ZcodeApp, ArchitectureCheckReadsLipo) {
    testsupport::TempDir tmp;
    testsupport::ScopedEnv root{"MORVEL_TEST_APPDATA", tmp.path().string()};
    testsupport::TempDir tools;
    testsupport::ScopedEnv fake_tools("MORVEL_TEST_TOOLS", tools.path().string());
    const fs::path app = tmp.path() / "Applications/ZCode.app";
    const std::string wrong_arch = "检测到的 ZCode 不支持 Apple Silicon，请先移除旧应用后安装 M 芯片版本。";

    // Without a lipo on this system the check cannot run at all.
    auto none = zcode::check_zcode_arch(app);
    // The tools folder is still empty here, so the check fails before any architecture is read.
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "无法执行 macOS 系统操作。");

    struct Case {
        const char* script;
        const char* error;  // nullptr: accepted
    };
    // arm64 anywhere in the list is accepted. arm64e alone is rejected, so the match is on whole
    // names, not substrings. A non-zero exit gives its own error even when the output mentions
    // arm64.
    const std::vector<Case> cases = {
        {"printf 'x86_64 arm64\\n'", nullptr},
        {"printf 'arm64'", nullptr},
        {"printf 'x86_64 arm64e\\n'", wrong_arch.c_str()},
        {"printf 'arm64 oops' >&2; exit 1", "macOS 系统操作未完成，请检查应用权限或安装包。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // Each script first writes its arguments, one per line, to lipo.args beside itself, then
        // runs the case body.
        write_file(tools / "lipo", std::string("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/lipo.args\"\n") +
                                       c.script + "\n");
        // The script runs only if it has the execute bit, which owner_all sets.
        fs::permissions(tools / "lipo", fs::perms::owner_all);
        auto checked = zcode::check_zcode_arch(app);
        if (c.error) {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.error);
        } else {
            EXPECT_TRUE(checked) << checked.error();
        }
        // Every case, failures included, must call lipo with -archs and the program inside the
        // bundle. The bundle does not exist, so the check never requires it to be on disk.
        EXPECT_EQ(testsupport::read_file(tools / "lipo.args"), "-archs\n" + (app / "Contents/MacOS/ZCode").string() + "\n");
    }
}

}  // namespace
