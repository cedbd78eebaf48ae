/*
 * Tests path lookup. Test mode depends only on whether the test-data variable exists, and its
 * value is the test data folder. The home folder comes from HOME, or from the user database when
 * HOME is unset or empty. The app data folder always lies under the home folder, even in test
 * mode.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "core/paths.hpp"
#include "test_support.hpp"

namespace {

using testsupport::ScopedEnv;

TEST(Paths, TestModeIsPresenceOfTheVariable) {
    struct Case {
        std::optional<std::string> value;
        bool test_mode;
    };
    // An empty value still turns test mode on, because only the variable's presence counts.
    const Case cases[] = {{std::nullopt, false}, {"", true}, {"/tmp/morvel-test", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        // A nullopt value unsets the variable for this scope.
        ScopedEnv env("MORVEL_TEST_APPDATA", c.value);
        EXPECT_EQ(core::test_mode(), c.test_mode);
        auto dir = core::test_appdata_dir();
        ASSERT_EQ(dir.has_value(), c.test_mode);
        if (dir) {
            EXPECT_EQ(dir->string(), *c.value);
        }
    }
}

TEST(Paths, HomeAndDataFolder) {
    {
        ScopedEnv home("HOME", std::string("/home/tester"));
        ScopedEnv test_root("MORVEL_TEST_APPDATA", std::string("/elsewhere"));
        EXPECT_EQ(core::home_dir(), std::filesystem::path("/home/tester"));
        // The data folder is the real one, also in test mode.
        EXPECT_EQ(core::app_data_dir(),
                  std::filesystem::path("/home/tester/Library/Application Support/top.quenvar.morvelpro"));
    }
    // Without HOME (or with an empty one) the user database answers.
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    // An unset and an empty HOME must both fall back to the password entry of the running user.
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedEnv home("HOME", value);
        EXPECT_EQ(core::home_dir(), std::filesystem::path(pw->pw_dir));
    }
}

}  // namespace
