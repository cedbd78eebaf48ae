/*
 * Finds, checks, opens and quits the ZCode app bundle on macOS through system programs and
 * platform helpers. run_macos_command turns a program that could not be run, or one that failed,
 * into one of two fixed texts, and check_zcode_arch reads lipo's architecture list through it.
 * find_zcode_app looks in the system Applications folder first, then in the user's.
 */
#include "zcode/macos.hpp"

#include <sys/stat.h>

#include <sstream>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/app_bundles.hpp"
#include "platform/folders.hpp"
#include "platform/processes.hpp"
#include "platform/tools.hpp"
#include "zcode/paths.hpp"

namespace zcode {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotRun = "无法执行 macOS 系统操作。";
constexpr const char* kNotDone = "macOS 系统操作未完成，请检查应用权限或安装包。";

bool installed(const fs::path& app) {
    struct stat st {};
    // stat follows links; only a regular file at Contents/MacOS/ZCode counts as installed, so an
    // empty bundle folder does not.
    return ::stat((app / "Contents" / "MacOS" / "ZCode").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

core::Status bundle_outcome(const platform::BundleStatus& outcome) {
    if (!outcome) return {};
    // A failure of kind NotStarted gets the not-run text; every other failure kind gets the
    // not-done text.
    return core::fail(outcome->kind == platform::BundleFailure::NotStarted ? kNotRun : kNotDone);
}

}  // namespace

fs::path zcode_system_applications_dir() { return platform::system_applications_dir(); }

core::Result<std::optional<fs::path>> find_zcode_app() {
    auto home = zcode_user_home();
    if (!home) return core::fail(home.error());
    // The system folder wins when both copies exist. When neither is present the result is an
    // empty optional, not an error.
    for (const fs::path& app : {zcode_system_applications_dir() / "ZCode.app", *home / "Applications" / "ZCode.app"})
        if (installed(app)) return std::optional<fs::path>(app);
    return std::optional<fs::path>();
}

core::Result<std::string> run_macos_command(const fs::path& program, const std::vector<std::string>& args) {
    auto ran = platform::run_program(program, args);
    if (!ran) return core::fail(kNotRun);
    // A program that ran but did not succeed is told apart from one that could not be run; only a
    // successful run returns its output.
    if (!ran->success()) return core::fail(kNotDone);
    return std::move(ran->out);
}

core::Status check_zcode_arch(const fs::path& app) {
    auto out = run_macos_command("/usr/bin/lipo", {"-archs", (app / "Contents" / "MacOS" / "ZCode").string()});
    if (!out) return core::fail(out.error());
    std::istringstream words(core::utf8_valid(*out));
    for (std::string word; words >> word;)
        if (word == "arm64") return {};
    return core::fail("检测到的 ZCode 不支持 Apple Silicon，请先移除旧应用后安装 M 芯片版本。");
}

core::Result<bool> zcode_process_running() {
    // The /proc reading of `pgrep -x ZCode`, without the zombies pgrep would also count: an app
    // that quit must not look running because nobody has reaped it yet.
    auto running = platform::process_named_running("ZCode");
    if (!running) return core::fail("无法检查 ZCode 进程。");
    return *running;
}

// Opening and quitting both map the bundle helper's outcome through bundle_outcome, so callers
// only ever see the two fixed texts.
core::Status open_zcode_app(const fs::path& app) { return bundle_outcome(platform::open_app_bundle(app)); }

core::Status request_zcode_quit(const fs::path& app) { return bundle_outcome(platform::quit_app_bundle(app)); }

}  // namespace zcode
