/*
 * Installs the arm64 ZCode app when none is found by downloading a disk image and copying its app
 * into an applications folder. install_zcode checks the architecture of an app it finds or, when
 * none is found, checks for the needed tools. download_and_install then finds the image address,
 * downloads the image with throttled progress messages, verifies and mounts it, and checks the
 * app's architecture and signature. It copies the app under a hidden temporary name and moves it
 * into place without replacing anything. A Run object records paths and mount state so that its
 * destructor cleans up on every return.
 */
#include "zcode/installer.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include <re2/re2.h>

#include "core/files.hpp"
#include "core/http.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "platform/folders.hpp"
#include "platform/tools.hpp"
#include "zcode/macos.hpp"
#include "zcode/messages.hpp"
#include "zcode/paths.hpp"

namespace zcode {
namespace {

namespace fs = std::filesystem;
using core::Json;
using Clock = std::chrono::steady_clock;

// When the install page yields no link, this path is appended to the download origin.
constexpr const char* kReleasePath = "/zcode/electron/releases/3.15.3/macos-arm64/ZCode-3.15.3-mac-arm64.dmg";
// 10 × 1048576 = 10485760 bytes, passed to the downloader as the image's minimum size.
constexpr std::uint64_t kMinBytes = 10u * 1048576u;
constexpr const char* kChanged = "安装期间应用目录发生变化，请重试。";
constexpr const char* kDownloading = "正在下载 ZCode…";

// The tools the install runs. codesign has no stand-in on every system, and an app whose
// signature cannot be checked is never installed: refuse before anything is downloaded.
constexpr const char* kInstallTools[] = {"hdiutil", "lipo", "codesign", "ditto"};

std::optional<std::string> test_site() {
    // Outside test mode the variable is never read, so only tests can redirect the two origins.
    if (!core::test_mode()) return std::nullopt;
    const char* site = std::getenv("MORVEL_TEST_ZCODE_SITE");
    if (!site || !*site) return std::nullopt;
    return std::string(site);
}

bool exists_any(const fs::path& p) {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link also counts as present and blocks a
    // move onto that name.
    return ::lstat(p.c_str(), &st) == 0;
}

Json progress(const char* label, unsigned percent, bool indeterminate) {
    Json m = Json::object();
    m["type"] = "progress";
    m["label"] = label;
    m["percent"] = percent;
    m["indeterminate"] = indeterminate;
    return m;
}

// The install page's link to the current arm64 image, else the known release.
std::string find_image_url(const core::HttpClient& client) {
    const std::string download = zcode_download_origin();
    core::HttpRequest request;
    request.url = zcode_docs_origin() + "/cn/docs/install";
    auto page = client.send(request);
    // A failed fetch or a status outside 2xx falls through to the known release.
    if (page && page->status >= 200 && page->status < 300) {
        // The page is the vendor's, of any size and content: searched in linear time, byte by byte.
        RE2::Options options;
        // Latin-1 lets RE2 take any byte sequence, so a page that is not valid UTF-8 can still
        // match.
        options.set_encoding(RE2::Options::EncodingLatin1);
        // QuoteMeta escapes the origin's dots and slashes so that only that exact origin matches;
        // the capture holds the full address of the first match.
        const RE2 link("(" + RE2::QuoteMeta(download) +
                           "/zcode/electron/releases/[0-9.]+/macos-arm64/ZCode-[0-9.]+-mac-arm64\\.dmg)",
                       options);
        std::string match;
        if (link.ok() && RE2::PartialMatch(page->body, link, &match)) return match;
    }
    return download + kReleasePath;
}

std::string download_failure_text(const core::DownloadFailure& f) {
    using core::DownloadStage;
    switch (f.stage) {
        case DownloadStage::Send:
            return "ZCode 下载失败，请检查网络。";
        case DownloadStage::Status:
        case DownloadStage::Refused:
            return "ZCode 官方下载暂时不可用，请稍后重试。";
        case DownloadStage::Read:
            return "下载中断，请重试。";
        case DownloadStage::Write:
            return "无法保存安装包，请检查磁盘空间。";
        case DownloadStage::TooLarge:
        case DownloadStage::Incomplete:
            return "安装包下载不完整，请重试。";
        // Failures while creating, flushing or renaming the file share the generic save message
        // below the switch.
        case DownloadStage::Create:
        case DownloadStage::Flush:
        case DownloadStage::Rename:
            break;
    }
    return "无法保存安装包。";
}

// One run's paths and what must be undone whichever way it ends.
struct Run {
    fs::path work, image, mount, source_app, temp_app;
    bool mounted = false;

    // The destructor runs on every return once Run exists, success included: it detaches first,
    // then removes the temporary app, then the work folder.
    ~Run() {
        bool detached = true;
        if (mounted) detached = bool(run_macos_command("/usr/bin/hdiutil", {"detach", mount.string()}));
        std::error_code ec;
        // After a successful move temp_app no longer exists, so the installed app is left alone.
        if (!temp_app.empty() && exists_any(temp_app)) fs::remove_all(temp_app, ec);
        // An image that may still be mounted keeps its folder: removing it would reach into the
        // mounted volume.
        if (mounted && (!detached || exists_any(source_app))) return;
        // work is set only after its folder was made, so a failure before that point removes
        // nothing.
        if (!work.empty()) fs::remove_all(work, ec);
    }
};

// Steps after the app was found missing: the download and the install. The installed app's path.
core::Result<fs::path> download_and_install(const AppHandle& app) {
    core::HttpClientOptions options;
    options.total_timeout = std::chrono::seconds(900);
    options.max_redirects = 10;
    // The 900 s limit covers the whole image download; redirects follow the HttpsElsewhere rule,
    // at most 10 of them.
    options.redirects = core::RedirectRule::HttpsElsewhere;
    const core::HttpClient client(options);

    // The install page is fetched through the same client, so its redirects follow the same rule.
    const std::string image_url = find_image_url(client);

    auto downloads = platform::downloads_dir();
    if (!downloads) return core::fail("无法获取下载目录。");
    Run run;
    const fs::path work = *downloads / ("install-" + core::uuid_v4());
    if (!core::ensure_dir(work)) return core::fail("无法创建下载目录。");
    run.work = work;
    auto home = zcode_user_home();
    if (!home) return core::fail(home.error());
    const fs::path user_apps = *home / "Applications";
    run.image = work / "ZCode-arm64.dmg";
    run.mount = work / "mount";
    run.source_app = run.mount / "ZCode.app";
    // The temporary copy goes in the user's folder under a dot name with a fresh UUID, so separate
    // runs do not share it.
    run.temp_app = user_apps / (".ZCode-install-" + core::uuid_v4() + ".app");

    emit_zcode_message(app, progress(kDownloading, 0, true));
    core::HttpRequest request;
    request.url = image_url;
    core::FileDownloadSpec spec;
    spec.folder = work;
    spec.file_name = "ZCode-arm64.dmg";
    spec.free_name = false;
    spec.temp_prefix = ".ZCode-";
    spec.min_bytes = kMinBytes;
    auto last = Clock::now();
    spec.progress = [&](std::uint64_t done, std::uint64_t total) {
        // Calls that come less than 250 ms after the last message are dropped, which allows about
        // four progress messages a second.
        if (Clock::now() - last < std::chrono::milliseconds(250)) return;
        last = Clock::now();
        // With a known total the percent is truncated: 30 MiB of 120 MiB gives 25. An unknown
        // total of 0 gives 0 and an indeterminate bar.
        Json m = progress(kDownloading, total > 0 ? static_cast<unsigned>(done * 100 / total) : 0, total == 0);
        m["meta"] = "已下载 " + core::mebibytes_text(done) + " MB";
        emit_zcode_message(app, m);
    };
    auto outcome = client.download_file(request, spec);
    if (auto* failed = std::get_if<core::DownloadFailure>(&outcome)) return core::fail(download_failure_text(*failed));

    emit_zcode_message(app, progress("正在校验并安装 ZCode…", 100, true));
    // The image is verified before it is mounted.
    if (auto ok = run_macos_command("/usr/bin/hdiutil", {"verify", run.image.string()}); !ok)
        return core::fail(ok.error());
    // Only this user may look into the mounted volume's folder.
    if (::mkdir(run.mount.c_str(), 0700) != 0) return core::fail("无法准备安装目录。");
    if (auto ok = run_macos_command("/usr/bin/hdiutil", {"attach", run.image.string(), "-readonly", "-nobrowse",
                                                         "-mountpoint", run.mount.string()});
        !ok)
        return core::fail(ok.error());
    // The flag is set right after attach, so every later failure makes ~Run detach the image.
    run.mounted = true;
    if (auto ok = check_zcode_arch(run.source_app); !ok) return core::fail(ok.error());
    // --deep --strict checks nested code as well; a failure stops the install before anything is
    // copied into an applications folder.
    if (auto ok = run_macos_command("/usr/bin/codesign", {"--verify", "--deep", "--strict", run.source_app.string()});
        !ok)
        return core::fail(ok.error());
    // The home folder is looked up again here, and an error now ends the run even though user_apps
    // came from the first lookup.
    home = zcode_user_home();
    if (!home) return core::fail(home.error());
    if (!core::ensure_dir(user_apps)) return core::fail("无法创建应用目录。");
    // ditto copies the bundle out of the read-only volume to the temporary name in the user's
    // folder.
    if (auto ok = run_macos_command("/usr/bin/ditto", {run.source_app.string(), run.temp_app.string()}); !ok)
        return core::fail(ok.error());

    // Neither move replaces an app that appeared meanwhile.
    const fs::path first = platform::system_applications_dir() / "ZCode.app";
    const fs::path second = user_apps / "ZCode.app";
    // If an app is already in the system folder, the run stops before any move.
    if (exists_any(first)) return core::fail(kChanged);
    fs::path installed = first;
    // The system folder is tried first. If that move fails and neither target has appeared, the
    // user's folder is tried next.
    if (!core::rename_no_replace(run.temp_app, first)) {
        if (exists_any(first) || exists_any(second)) return core::fail(kChanged);
        if (!core::rename_no_replace(run.temp_app, second))
            return core::fail(exists_any(second) ? kChanged : "无法完成安装，请检查应用目录权限。");
        installed = second;
    }
    // The arm64 check runs again on the moved copy at its final path.
    if (auto ok = check_zcode_arch(installed); !ok) return core::fail(ok.error());
    Json done = Json::object();
    done["type"] = "progress";
    done["label"] = "ZCode 安装完成";
    done["percent"] = 100;
    done["done"] = true;
    done["indeterminate"] = false;
    emit_zcode_message(app, done);
    return installed;
}

}  // namespace

std::string zcode_docs_origin() {
    if (auto site = test_site()) return *site;
    return "https://zcode.z.ai";
}

std::string zcode_download_origin() {
    if (auto site = test_site()) return *site;
    return "https://cdn.zcode.z.ai";
}

core::Status install_zcode(const AppHandle& app, AppState&) {
    const modkit::PageMessages page = zcode_messages(app);
    page.step("install-zcode", "running");
    auto found = find_zcode_app();
    if (!found) return core::fail(found.error());
    if (*found) {
        // An app that is already there is not downloaded again; it only has to pass the arm64
        // check, whose error is returned as is.
        if (auto ok = check_zcode_arch(**found); !ok) return ok;
    } else {
        // Test mode skips the tool check, so tests run without the macOS tools.
        if (!core::test_mode()) {
            for (const char* tool : kInstallTools)
                if (auto path = platform::tool_path(tool); !path) return core::fail(path.error());
        }
        auto installed = download_and_install(app);
        if (!installed) return core::fail(installed.error());
    }
    // Errors return before this point without being reported here; the dispatcher's failure
    // handler sets the tile and shows the text.
    page.step("install-zcode", "success");
    page.status("ZCode 已安装，可以导入模型或启动。");
    page.toast("ZCode 已安装", false);
    return {};
}

}  // namespace zcode
