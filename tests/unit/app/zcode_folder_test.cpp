// The ZCode page's "本地目录" tile: the shell opens the folder of ZCode's provider file, so the
// ZCode module set up by the shell must hand that folder over.
#include <gtest/gtest.h>

#include <memory>

#include "app/handle_action.hpp"
#include "app/panel_modules.hpp"
#include "app/shell.hpp"
#include "core/runtime.hpp"
#include "fake_host.hpp"
#include "test_support.hpp"

namespace {

TEST(ZcodeFolder, SetUpModuleOpensTheConfigurationFolder) {
    testsupport::TempDir tmp;
    testsupport::ScopedEnv test_mode{"MORVEL_TEST_APPDATA", tmp.path().string()};
    testsupport::TempDir tools;
    testsupport::write_file(tools / "open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/open.log\"\n");
    std::filesystem::permissions(tools / "open", std::filesystem::perms::owner_all);
    testsupport::ScopedEnv fake_tools("MORVEL_TEST_TOOLS", tools.path().string());
    {
        auto host = std::make_shared<apptest::FakeHost>();
        auto shell = std::make_shared<app::Shell>(*host, "zcode");
        auto zcode = app::zcode_module_entry().setup(*shell, tmp / "zcode");
        ASSERT_TRUE(zcode) << zcode.error();
        shell->register_module(*zcode);

        nlohmann::ordered_json payload;
        payload["action"] = "open-local-directory";
        payload["sourceProfile"] = "zcode";
        auto opened = app::handle_action(*shell, app::Caller{"main", "morvel://app/index.html?profile=zcode"}, payload);
        ASSERT_TRUE(opened) << opened.error();
        const auto folder = tmp.path() / "zcode/home/.zcode/v2";
        EXPECT_TRUE(std::filesystem::is_directory(folder));
        EXPECT_EQ(testsupport::read_file(tools / "open.log"), folder.string() + "\n");
        core::stop_runtime();  // the module's balance loop and the shell's tasks end before the shell
    }
}

}  // namespace
