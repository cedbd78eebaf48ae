/*
 * Installs the desktop app from the maker's disk image. download_claude_dmg tries each download
 * entry with the in-process HTTP client and then with curl, writing to a unique temporary file
 * that settle_image checks and renames onto the fixed image path. When every attempt fails,
 * wait_for_browser_dmg opens the system browser and polls the Downloads folder until a finished
 * image appears. install_claude_bundle then verifies and mounts the image, and replace_app swaps
 * the bundle in through a staging folder beside the target. The install record is written last,
 * and progress reaches context.report as text, a determinate flag and a percentage.
 */
#include "claude/installer.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "claude/app_state.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/sanitize.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "platform/tools.hpp"

namespace claude {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kDarwinPath = "/api/desktop/darwin/";
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36 Ostrel/1.4.0";
constexpr const char* kDownloading = "正在下载 Claude 官方安装包…";
// The user has thirty minutes to finish the browser download, and wait_for_browser_dmg polls once
// a second until then.
constexpr auto kBrowserWait = std::chrono::seconds(1800);
// The process limit is 100 s above the 7200 s passed to curl as --max-time, so curl's own timeout
// normally ends the run first and is reported through its exit status.
constexpr auto kCurlLimit = std::chrono::seconds(7300);

// The tools the install runs. codesign has no stand-in on every system, and an app whose
// signature cannot be checked is never installed: refuse before anything is downloaded.
constexpr const char* kInstallTools[] = {"hdiutil", "codesign", "lipo", "ditto", "curl"};

// An override applies only when the test data folder is set and test mode is on together; an unset
// or empty variable falls back to the built-in origin.
std::optional<std::string> test_setting(const char* name) {
    if (!ostrel_test_appdata_dir() || !core::test_mode()) return std::nullopt;
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

std::string trim(std::string_view text) {
    const char* ws = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    // Example: "  200\r\n" gives "200", and text that is all whitespace gives an empty string.
    return std::string(text.substr(first, text.find_last_not_of(ws) - first + 1));
}

// Errors are dropped because a missing file is the usual case, for example before the first
// attempt.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Checks the image and puts it in place of the earlier download.
core::Status settle_image(const fs::path& file, const fs::path& dmg) {
    // The rename replaces any earlier image at dmg. Callers always create the file in dmg's own
    // folder, so the rename stays within one directory.
    if (auto ok = validate_dmg_file(file); !ok) return ok;
    std::error_code ec;
    fs::rename(file, dmg, ec);
    if (ec) return core::fail(ec.message());
    return {};
}

// Reports the growth of a file every 500 ms until stopped.
class GrowthReporter {
public:
    // The thread starts in the initializer, which works only because thread_ is declared after
    // mutex_, cv_ and stop_, so those are constructed before the lambda runs.
    GrowthReporter(fs::path file, const ClaudeInstallContext& context)
        : thread_([this, file = std::move(file), report = context.report] {
              std::unique_lock lock(mutex_);
              // wait_for returns false on each 500 ms timeout while stop_ is unset, so each pass
              // reports the current size; it returns true once the destructor sets stop_.
              while (!cv_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stop_; })) {
                  std::error_code ec;
                  const auto size = fs::file_size(file, ec);
                  // The size is reported as indeterminate with percent 0 because no total is known
                  // here; a file that does not exist yet skips the report.
                  if (!ec && report) report("已下载 " + core::mebibytes_text(size) + " MB", false, 0);
              }
          }) {}
    // stop_ is set under the lock before notifying, so the thread sees it either in the predicate
    // or through the wake-up; join then waits for any report in progress.
    ~GrowthReporter() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

core::Status http_attempt(const core::HttpClient& client, const std::string& url, const fs::path& temp,
                          const ClaudeInstallContext& context) {
    core::HttpRequest request;
    request.url = url;
    request.headers = {{"User-Agent", kUserAgent}, {"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
    auto refused = [](long status, const std::string& type) {
        return "下载入口没有返回完整的安装文件（HTTP " + std::to_string(status) + "，类型 " + type + "）。";
    };
    core::FileDownloadSpec spec;
    spec.folder = temp.parent_path();
    spec.file_name = temp.filename().string();
    spec.free_name = false;
    spec.temp_prefix = ".Claude-part-";
    spec.check = [&](const core::HttpResponse& head) -> core::Status {
        const std::string type = head.header("Content-Type").value_or("");
        if (head.status != 200 || type.rfind("text/", 0) == 0 || type.find("json") != std::string::npos)
            return core::fail(refused(head.status, type));
        return {};
    };
    auto last = Clock::now();
    // Reports are throttled to one per 400 ms, and the fraction is scaled to 75 so the install
    // step can report from 80. Example: 300 of 600 MiB reports 37.5.
    spec.progress = [&](std::uint64_t done, std::uint64_t total) {
        if (Clock::now() - last <= std::chrono::milliseconds(400)) return;
        last = Clock::now();
        context.report("已下载 " + core::mebibytes_text(done) + " MB", total > 0,
                       total > 0 ? static_cast<double>(done) / static_cast<double>(total) * 75.0 : 0.0);
    };
    auto outcome = client.download_file(request, spec);
    auto* failed = std::get_if<core::DownloadFailure>(&outcome);
    if (!failed) return {};
    switch (failed->stage) {
        // This failure carries the raw headers, so the type is looked up case-insensitively to
        // build the same sentence the head check gives.
        case core::DownloadStage::Status: {
            std::string type;
            for (const auto& [name, value] : failed->headers)
                if (::strcasecmp(name.c_str(), "Content-Type") == 0) type = value;
            return core::fail(refused(failed->status, type));
        }
        case core::DownloadStage::Incomplete:
            return core::fail("安装文件下载不完整。");
        default:
            // The client's transport and file errors are English; the card shows Chinese.
            return core::fail(core::sanitize_error_text(failed->text));
    }
}

// curl's own lines are English; its exit status names the same causes, in the words the
// user-text table turns into its sentences.
std::string curl_failure_text(int exit_status) {
    switch (exit_status) {
        case 5:
        case 6:
            return core::sanitize_error_text("name could not be resolved");
        case 7:
            return core::sanitize_error_text("connection refused");
        case 28:
            return "下载超时。";
        case 35:
        case 51:
        case 53:
        case 54:
        case 58:
        case 59:
        case 60:
        case 66:
        case 77:
        case 80:
        case 82:
        case 83:
        case 90:
        case 91:
            return core::sanitize_error_text("ssl connection failed");
        case 18:
        case 52:
        case 55:
        case 56:
        case 92:
            return core::sanitize_error_text("fetch failed");
        case 23:
            return "无法保存安装包，请检查磁盘空间。";
        // Any other status keeps its number in the text. Status 22, from --fail on an HTTP error,
        // normally never gets here because curl_attempt reports the answered status first.
        default:
            return "安装包下载失败（curl 错误 " + std::to_string(exit_status) + "）。";
    }
}

core::Status curl_attempt(const std::string& url, const fs::path& temp, const ClaudeInstallContext& context) {
    // --fail turns an HTTP error into a nonzero exit instead of saving the error body, and --retry
    // 1 gives curl one retry of its own inside this attempt.
    std::vector<std::string> args = {"--fail", "--location", "--compressed", "--retry", "1", "--connect-timeout",
                                     "30", "--max-time", "7200", "--silent", "--show-error", "--user-agent",
                                     kUserAgent, "--header", "Cache-Control: no-cache", "--header",
                                     "Pragma: no-cache"};
    // Never follow the maker's https address down to plain http.
    if (url.rfind("https://", 0) == 0) {
        args.push_back("--proto-redir");
        args.push_back("=https");
    }
    // --write-out prints only the final HTTP status to standard output, and that status is read
    // back as the result code below.
    for (const std::string& a : {std::string("--output"), temp.string(), std::string("--write-out"),
                                 std::string("%{http_code}"), url})
        args.push_back(a);
    platform::ToolOptions options;
    options.timeout = kCurlLimit;
    // The result starts as a failure only so that it can be assigned inside the scope below.
    core::Result<platform::ToolResult> ran = core::fail("");
    {
        // The reporter lives only while curl runs; leaving the block stops and joins its thread
        // before the result is read.
        GrowthReporter growth(temp, context);
        ran = platform::run_tool("curl", args, options);
    }
    if (!ran) return core::fail(ran.error());
    if (ran->timed_out) return core::fail("下载超时。");
    const std::string code = trim(core::utf8_valid(ran->out));
    // Success needs a zero exit and a final status of 200; with --location that is the status of
    // the last redirect target.
    if (ran->exit_status == 0 && code == "200") return {};
    // An answer arrived (curl writes "000" when none did): its status says it all.
    const bool answered = code.size() == 3 && code != "000" &&
                          std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Example: a 404 exits with 22 and writes "404", which gives the HTTP sentence. A failed name
    // lookup writes "000" and exits with 6, which falls through to curl_failure_text. A zero exit
    // with any status other than 200 also counts as an incomplete answer.
    if (answered || ran->exit_status == 0)
        return core::fail("服务器没有返回完整的安装文件（HTTP " + (code.empty() ? std::string("000") : code) + "）。");
    return core::fail(curl_failure_text(ran->exit_status));
}

core::Status download_claude_dmg(const ClaudeInstallContext& context, const fs::path& dmg) {
    const fs::path folder = dmg.parent_path();
    // A bare file name has no folder to create or to rename within.
    if (folder.empty()) return core::fail("下载目录无效。");
    if (auto made = core::ensure_dir(folder); !made) return made;

    core::HttpClientOptions options;
    options.max_redirects = 10;
    options.connect_timeout = std::chrono::seconds(30);
    options.total_timeout = std::chrono::seconds(7200);
    options.redirects = core::RedirectRule::NoDowngrade;
    const core::HttpClient client(options);

    const std::string url = claude_download_url();
    const std::string web = claude_web_origin();
    if (url.find("://") == std::string::npos) return core::fail("下载地址无效。");
    // The address must begin with the web origin plus "/", which ties every entry below to that
    // host.
    if (url.rfind(web + "/", 0) != 0) return core::fail("下载地址必须是 Claude 官方 HTTPS 地址。");
    // The path runs from the end of the origin to the first "?" or "#". When neither is present,
    // substr clamps the huge npos-based length to the rest of the address.
    const std::string path = url.substr(web.size(), url.find_first_of("?#", web.size()) - web.size());
    const auto at = path.find(kDarwinPath);
    if (at == std::string::npos) return core::fail("Mac 下载地址无效。");
    const std::string suffix = path.substr(at);

    // Example: for the built-in address the path is
    // "/api/desktop/darwin/universal/dmg/latest/redirect", found at 0, so web + suffix equals url.
    // The list is then url and the API origin plus suffix, giving two entries and four attempts. A
    // query on url adds its bare form as a middle entry.
    std::vector<std::string> entries{url};
    if (web + suffix != url) entries.push_back(web + suffix);
    entries.push_back(claude_api_origin() + suffix);

    // One temporary name serves every attempt, and it is removed before each one so a partial file
    // from a failed attempt is never reused.
    const fs::path temp = folder / (".Claude-download-" + core::uuid_v4() + ".dmg");
    std::string last_error;
    for (const auto& entry : entries) {
        for (const bool with_curl : {false, true}) {
            remove_quietly(temp);
            context.report(kDownloading, true, 0);
            core::Status attempt =
                with_curl ? curl_attempt(entry, temp, context) : http_attempt(client, entry, temp, context);
            // A finished download that fails the image check counts as a failed attempt, and the
            // loop moves on.
            if (attempt) attempt = settle_image(temp, dmg);
            if (attempt) return {};
            // Only the last attempt's error is kept, for the final message and for the browser
            // fallback.
            last_error = attempt.error();
            context.report(last_error + " 正在重试官方入口…", true, 0);
        }
    }
    remove_quietly(temp);
    return core::fail("官方安装包下载失败：" + last_error);
}

// Sets the module's flag while the browser download is awaited, whichever way the wait ends.
struct AwaitingFlag {
    // The flag is optional; a null pointer makes the constructor and destructor do nothing.
    std::atomic<bool>* flag;
    explicit AwaitingFlag(std::atomic<bool>* f) : flag(f) {
        if (flag) flag->store(true);
    }
    ~AwaitingFlag() {
        if (flag) flag->store(false);
    }
};

core::Status wait_for_browser_dmg(const ClaudeInstallContext& context, const fs::path& dmg, const std::string& error) {
    // With a test data folder there is no browser to wait for, so the download error is returned
    // unchanged.
    if (ostrel_test_appdata_dir()) return core::fail(error);
    context.report(error + " 正在打开系统浏览器下载官方安装包…", false, 0);
    const fs::path downloads = context.home / "Downloads";
    if (auto made = core::ensure_dir(downloads); !made) return made;
    // The snapshot is taken before the browser opens, so images already in the folder are ignored
    // unless their inode, size or modification time changes.
    const auto before = find_downloaded_claude_dmg(downloads);
    AwaitingFlag awaiting(context.awaiting_browser_download);
    if (auto opened = run_system_command("/usr/bin/open", {claude_download_url()}); !opened)
        return core::fail(opened.error());
    context.report("请在浏览器完成官方下载并保存到“下载”文件夹，下载完成后会自动安装。", false, 0);

    const auto started = Clock::now();
    std::map<fs::path, DmgStamp> previous;
    std::optional<fs::path> found;
    // The first pass has an empty previous map, so an image can be picked on the second poll at
    // the earliest, once it has been unchanged for one second.
    while (!found) {
        if (Clock::now() - started >= kBrowserWait)
            return core::fail("未检测到浏览器下载完成的 Claude DMG。请把官方安装包保存在“下载”文件夹后重试。");
        auto now = find_downloaded_claude_dmg(downloads);
        found = pick_browser_dmg(before, previous, now);
        if (!found) {
            previous = std::move(now);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }

    const fs::path folder = dmg.parent_path();
    if (folder.empty()) return core::fail("安装包目录无效。");
    if (auto made = core::ensure_dir(folder); !made) return made;
    // The user's download is copied, not moved, to a unique name in the image's folder so
    // settle_image can rename it onto dmg.
    const fs::path copy = folder / (".Claude-browser-" + core::uuid_v4() + ".dmg");
    // If settle_image fails, the copy is removed on return; after a successful rename, the copy's
    // path no longer exists.
    core::RemoveOnExit cleanup;
    cleanup.paths.push_back(copy);
    std::error_code ec;
    fs::copy_file(*found, copy, ec);
    if (ec) return core::fail(ec.message());
    return settle_image(copy, dmg);
}

// Steps 5-12 with the image mounted: the new app in place of the old one.
core::Status replace_app(const ClaudeInstallContext& context, const fs::path& mount, const fs::path& apps) {
    const fs::path source = mount / "Claude.app";
    const fs::path target = apps / "Claude.app";
    if (auto ok = verify_claude_bundle(source); !ok) return ok;
    if (auto ok = stop_claude_app(context); !ok) return ok;
    if (auto made = core::ensure_dir(apps); !made) return made;
    // The staging folder sits inside apps so the later renames stay on one file system, and its
    // unique name keeps mkdir from meeting an existing folder.
    const fs::path staging = apps / (".ostrel-install-" + core::uuid_v4());
    if (::mkdir(staging.c_str(), 0755) != 0) return core::fail(core::os_error_text(errno));
    const fs::path staged = staging / "Claude.app";
    const fs::path previous = staging / "previous.app";
    std::error_code ec;
    auto drop_staging = [&] {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    };

    core::Status result;
    // ditto copies the bundle out of the read-only volume. The staged copy is checked again
    // because it is the one that gets installed.
    if (auto copied = run_system_command("/usr/bin/ditto", {source.string(), staged.string()}); !copied)
        result = core::fail(copied.error());
    if (result) result = verify_claude_bundle(staged);
    // symlink_status makes any link at the target count, even a dangling one, so that link is
    // moved aside rather than overwritten.
    if (result && fs::exists(fs::symlink_status(target))) {
        if (auto moved = core::rename_no_replace(target, previous); !moved) result = moved;
    }
    if (result) {
        // Never over an app that appeared meanwhile: the old copy goes back instead.
        if (auto moved = core::rename_no_replace(staged, target); !moved) {
            result = moved;
            // When the new bundle cannot take the target name, the old copy is moved back. The
            // error changes to the restore message only when that move also fails.
            if (fs::exists(fs::symlink_status(previous)) && !core::rename_no_replace(previous, target))
                result = core::fail("应用恢复失败，请保留安装备份后重试。");
        }
    }
    // Staging is removed on success or when it holds no old copy. After a failed restore it is
    // kept, because previous.app is then the only copy of the old app.
    if (result || !fs::exists(fs::symlink_status(previous))) drop_staging();
    return result;
}

core::Result<fs::path> install_claude_bundle(const ClaudeInstallContext& context, const fs::path& dmg) {
    context.report("正在校验官方签名并安装…", true, 80);
    // hdiutil verify checks the image's checksums before anything is mounted.
    if (auto ok = run_system_command("/usr/bin/hdiutil", {"verify", dmg.string()}); !ok) return core::fail(ok.error());
    // The temporary folder is shared: only this user may look into the mounted volume.
    const fs::path mount = fs::temp_directory_path() / ("ostrel-mount-" + core::uuid_v4());
    if (::mkdir(mount.c_str(), 0700) != 0) return core::fail(core::os_error_text(errno));
    if (auto ok = run_system_command("/usr/bin/hdiutil",
                                     {"attach", "-readonly", "-nobrowse", "-mountpoint", mount.string(), dmg.string()});
        !ok) {
        ::rmdir(mount.c_str());
        return core::fail(ok.error());
    }
    const fs::path apps = context.home / "Applications";
    const core::Status replaced = replace_app(context, mount, apps);
    // Detach is tried whatever replace_app returned, so the volume is not left attached. The mount
    // folder is removed only after a successful detach.
    auto detached = run_system_command("/usr/bin/hdiutil", {"detach", mount.string()});
    if (detached) ::rmdir(mount.c_str());
    // A replace error takes precedence over a detach error, and the record is written only when
    // both steps succeeded.
    if (!replaced) return core::fail(replaced.error());
    if (!detached) return core::fail(detached.error());
    const fs::path target = apps / "Claude.app";
    core::Json record = core::Json::object();
    record["path"] = target.string();
    if (auto written = claude_write_atomic(context.install_record_path, record.dump()); !written)
        return core::fail(written.error());
    return target;
}

}  // namespace

std::string claude_web_origin() {
    if (auto site = test_setting("MORVEL_TEST_CLAUDE_SITE")) return *site;
    return "https://claude.ai";
}

std::string claude_api_origin() {
    if (auto site = test_setting("MORVEL_TEST_CLAUDE_API_SITE")) return *site;
    return "https://api.anthropic.com";
}

std::string claude_download_url() { return claude_web_origin() + "/api/desktop/darwin/universal/dmg/latest/redirect"; }

core::Status validate_dmg_file(const fs::path& file) {
    core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return core::fail(core::os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return core::fail(core::os_error_text(errno));
    if (st.st_size < 1024) return core::fail("下载文件过短，无法作为安装包。");
    char trailer[4];
    // Example: for a 1024-byte file, the four bytes at offset 512 are read. A short read or any
    // four bytes other than the trailer fails as not an image.
    const ssize_t n = ::pread(fd.get(), trailer, sizeof trailer, st.st_size - 512);
    if (n < 0) return core::fail(core::os_error_text(errno));
    if (n != 4 || std::string_view(trailer, 4) != "koly") return core::fail("下载内容不是有效的 Mac DMG 安装包。");
    return {};
}

std::map<fs::path, DmgStamp> find_downloaded_claude_dmg(const fs::path& folder) {
    std::map<fs::path, DmgStamp> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // Names are lower-cased byte by byte, so "Claude.DMG" matches, and names starting with
        // "ostrel" in any case are skipped.
        std::string name = core::utf8_valid(it->path().filename().string());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name.rfind("claude", 0) != 0 || name.rfind("ostrel", 0) == 0 || name.size() < 4 ||
            name.compare(name.size() - 4, 4, ".dmg") != 0)
            continue;
        struct stat st {};
        // stat follows links, so a link to a regular image counts. Anything else, or a file
        // removed since it was listed, is skipped.
        if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // The modification time is in nanoseconds, seconds times 10^9 plus the nanosecond part, so
        // a rewrite within the same second still changes the stamp.
        out[it->path()] = DmgStamp{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    return out;
}

std::optional<fs::path> pick_browser_dmg(const std::map<fs::path, DmgStamp>& before,
                                         const std::map<fs::path, DmgStamp>& previous,
                                         const std::map<fs::path, DmgStamp>& now) {
    for (const auto& [path, stamp] : now) {
        auto was = before.find(path);
        // A file identical to the snapshot taken before the browser opened is an older image, not
        // this download.
        if (was != before.end() && was->second == stamp) continue;
        auto last = previous.find(path);
        // The stamp must match the previous poll exactly. Example: 10 MB and then 20 MB differ, so
        // the loop waits; 20 MB twice in a row, with the same inode and time, goes on to the image
        // check.
        if (last == previous.end() || !(last->second == stamp)) continue;
        if (validate_dmg_file(path)) return path;
    }
    return std::nullopt;
}

core::Result<fs::path> install_claude_app(const ClaudeInstallContext& context) {
    if (!ostrel_test_appdata_dir()) {
        // Every tool must resolve before any download starts; the test data folder skips this
        // check.
        for (const char* tool : kInstallTools)
            if (auto path = platform::tool_path(tool); !path) return core::fail(path.error());
    }
    // The image path is fixed, so each run's image replaces the one before it.
    const fs::path dmg = context.home / "Downloads/Claude安装包/Claude.dmg";
    // Any download failure falls back to the browser wait, which shows the download error in its
    // first status text.
    if (auto downloaded = download_claude_dmg(context, dmg); !downloaded) {
        if (auto waited = wait_for_browser_dmg(context, dmg, downloaded.error()); !waited)
            return core::fail(waited.error());
    }
    return install_claude_bundle(context, dmg);
}

}  // namespace claude
