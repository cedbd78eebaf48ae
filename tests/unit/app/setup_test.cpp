/*
 * Tests cover three things: how the app picks its first module from a saved window file, where
 * each module's data folder lives and when legacy settings are copied into it, and how host
 * messages are named and wrapped into a script for the page. Each test points HOME or the
 * test-mode variable at a temporary folder through scoped environment overrides. The code under
 * test then resolves every path below that folder, and the overrides undo themselves when the test
 * ends. Outside test mode the paths follow the macOS Application Support layout; in test mode they
 * sit directly below the test root.
 */
#include "app/setup.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/host_bus.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

TEST(Setup, InitialModuleComesFromWindowJsonOutsideTestMode) {
    testsupport::TempDir home;
    testsupport::ScopedEnv home_env("HOME", home.path().string());
    // Passing nullopt unsets the variable and so leaves test mode, which makes the lookup under
    // HOME the path being checked.
    testsupport::ScopedEnv normal("MORVEL_TEST_APPDATA", std::nullopt);
    const fs::path file = home / "Library/Application Support/top.quenvar.morvelpro/window.json";
    struct Case {
        std::optional<std::string> content;  // nullopt: no file
        std::string expected;
    };
    // Only an object whose "software" member is a string naming a known module selects it. A
    // missing file, an unknown name, a non-string value, a top-level array or unparsable text all
    // fall back to codex, and extra members are ignored.
    const std::vector<Case> cases = {
        {std::nullopt, "codex"},
        {R"({"software":"zcode"})", "zcode"},
        {R"({"software":"claude","x":1})", "claude"},
        {R"({"software":"other"})", "codex"},
        {R"({"software":3})", "codex"},
        {R"(["zcode"])", "codex"},
        {"not json", "codex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.value_or("<none>"));
        // Each case starts from no file; removing a file that is not there just returns false, so
        // the first case is safe.
        fs::remove(file);
        if (c.content) testsupport::write_file(file, *c.content);
        EXPECT_EQ(app::initial_module(), c.expected);
        // The page URL carries the chosen module as its profile query, e.g. zcode gives
        // index.html?profile=zcode.
        EXPECT_EQ(app::main_window_url(app::initial_module()), "index.html?profile=" + c.expected);
    }
    // A pipe in the file's place is passed over at once, not waited on.
    fs::remove(file);
    // Opening a named pipe for reading blocks until a writer appears, so getting codex back at all
    // shows the lookup does not wait on a file that is not a regular one.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(app::initial_module(), "codex");
    fs::remove(file);
    // Test mode, even with an empty root, always starts on codex.
    testsupport::ScopedEnv empty_root("MORVEL_TEST_APPDATA", "");
    testsupport::write_file(file, R"({"software":"zcode"})");
    EXPECT_EQ(app::initial_module(), "codex");
}

TEST(Setup, ModuleDataDirCopiesLegacySettingsOnlyWhenMissing) {
    testsupport::TempDir home;
    testsupport::ScopedEnv home_env("HOME", home.path().string());
    testsupport::ScopedEnv normal("MORVEL_TEST_APPDATA", std::nullopt);
    const fs::path support = home / "Library/Application Support";
    // No zcode settings exist in the new folder yet, so this legacy file is expected to be copied
    // in.
    testsupport::write_file(support / "top.quenvar.tamblin/settings.json", R"({"baseUrl":"legacy-zcode"})");
    testsupport::write_file(support / "Ostrel/settings.json", R"({"baseUrl":"legacy-claude"})");
    // Claude already has its own settings, so the legacy claude file must not replace them.
    testsupport::write_file(support / "top.quenvar.morvelpro/claude/settings.json", R"({"baseUrl":"current"})");
    fs::create_directories(support / "top.quenvar.brisant/settings.json");  // not a regular file: skipped

    struct Case {
        std::string module;
        std::optional<std::string> settings;
    };
    const std::vector<Case> cases = {
        {"zcode", R"({"baseUrl":"legacy-zcode"})"},
        {"claude", R"({"baseUrl":"current"})"},
        {"codex", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module);
        // The call creates the folder as well as naming it, hence the directory check below.
        auto dir = app::module_data_dir(c.module);
        ASSERT_TRUE(dir.ok()) << dir.error();
        EXPECT_EQ(*dir, support / "top.quenvar.morvelpro" / c.module);
        EXPECT_TRUE(fs::is_directory(*dir));
        if (c.settings)
            EXPECT_EQ(testsupport::read_file(*dir / "settings.json"), *c.settings);
        else
            EXPECT_FALSE(fs::exists(*dir / "settings.json"));
    }

    // Test mode: below the test root, legacy folders never read.
    testsupport::TempDir root;
    testsupport::ScopedEnv test("MORVEL_TEST_APPDATA", root.path().string());
    // In test mode the folder is root/zcode, and the legacy zcode file written above is not
    // copied.
    auto dir = app::module_data_dir("zcode");
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(*dir, root / "zcode");
    EXPECT_FALSE(fs::exists(*dir / "settings.json"));
}

TEST(Setup, ModuleDataDirReportsAFolderThatCannotBeMade) {
    testsupport::TempDir root;
    // The test root is a regular file, so no folder can be made below it; the failure comes back
    // in the result with a message rather than as an exception.
    testsupport::write_file(root / "blocked", "a file where the root should be");
    testsupport::ScopedEnv test("MORVEL_TEST_APPDATA", (root / "blocked").string());
    auto dir = app::module_data_dir("codex");
    ASSERT_FALSE(dir.ok());
    EXPECT_FALSE(dir.error().empty());
}

TEST(HostBus, EventNamesAndDeliveryScript) {
    EXPECT_EQ(app::host_event_name("codex"), "brisant:host-message");
    EXPECT_EQ(app::host_event_name("claude"), "ostrel:host-message");
    EXPECT_EQ(app::host_event_name("zcode"), "tamblin:host-message");
    // An empty module name gets the zcode event, so zcode is the fallback name.
    EXPECT_EQ(app::host_event_name(""), "tamblin:host-message");
    nlohmann::ordered_json m;
    m["type"] = "toast";
    // The expected script keeps the closing script tag and the U+2028 character exactly as written
    // inside the JSON text.
    m["message"] = "余额 </script> \u2028";
    // A single message is guarded by a check that the host object exists, so on a page without it
    // the script does nothing.
    EXPECT_EQ(app::delivery_script("ostrel:host-message", m),
              "window.__MORVEL_HOST__&&window.__MORVEL_HOST__.__deliver(\"ostrel:host-message\","
              "{\"type\":\"toast\",\"message\":\"余额 </script> \u2028\"})");
    // Several messages in one script, each on its event, in order; nothing to deliver, no script.
    nlohmann::ordered_json a, b;
    a["type"] = "runtime-state";
    b["type"] = "balance";
    // Several messages become one array of [event, message] pairs delivered in order by forEach,
    // under a single guard.
    EXPECT_EQ(app::delivery_script(std::vector<std::string>{"brisant:host-message", "ostrel:host-message"}, {a, b}),
              "window.__MORVEL_HOST__&&[[\"brisant:host-message\",{\"type\":\"runtime-state\"}],"
              "[\"ostrel:host-message\",{\"type\":\"balance\"}]].forEach(function(m){"
              "window.__MORVEL_HOST__.__deliver(m[0],m[1])})");
    // Empty lists give an empty string, meaning there is no script to run.
    EXPECT_EQ(app::delivery_script(std::vector<std::string>{}, {}), "");
}

}  // namespace
