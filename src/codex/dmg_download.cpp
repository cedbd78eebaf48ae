/*
 * Downloads the Codex disk image into the system Downloads folder, or into a Downloads folder
 * under the Codex user home when the platform gives none, and shows progress on the Codex page.
 * download_codex_dmg sends the step and status messages, calls fetch for the HTTP download, and
 * then asks Finder to select the finished file. failure_text turns each download failure into the
 * text the user sees. A failure in Finder never fails the download.
 */
#include "codex/dmg_download.hpp"

#include <cstdlib>

#include "codex/codex_files.hpp"
#include "codex/page_messages.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/http.hpp"
#include "core/paths.hpp"
#include "core/sanitize.hpp"
#include "core/text.hpp"
#include "platform/folders.hpp"
#include "platform/tools.hpp"

namespace codex {
namespace {

namespace fs = std::filesystem;

constexpr const char* kVariant = "Apple 芯片版";
constexpr const char* kFileName = "Codex.dmg";
constexpr const char* kStep = "install-codex";
// Byte bounds handed to the download spec as max_bytes and min_bytes; a download that reports
// TooLarge gets kTooLarge as its text.
constexpr std::uint64_t kMaxBytes = 1'500'000'000;
constexpr std::uint64_t kMinBytes = 1'048'576;
constexpr const char* kUserAgent = "Brisant/1.0.2";
constexpr const char* kTooLarge = "Codex 安装包大小异常，已停止下载。";

// Strips leading and trailing ASCII whitespace, so "  err\n" gives "err"; an empty or
// all-whitespace text gives an empty string.
std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

std::string failure_text(const core::DownloadFailure& f) {
    using core::DownloadStage;
    // A body that breaks off is a failed read, whether or not its length was announced.
    if (f.broke_off) return "下载 Codex 失败：" + f.text;
    // Stages with their own wording return from inside the switch; Send, Refused and Read fall
    // through to the generic text carrying the failure's own message.
    switch (f.stage) {
        case DownloadStage::Status:
            return "下载 Codex 失败：HTTP " + std::to_string(f.status);
        case DownloadStage::TooLarge:
            return kTooLarge;
        case DownloadStage::Create:
            return "无法创建下载文件：" + f.text;
        case DownloadStage::Write:
            return "写入 Codex 安装包失败：" + f.text;
        case DownloadStage::Flush:
            return "保存 Codex 安装包失败：" + f.text;
        case DownloadStage::Incomplete:
            return "下载到的 Codex 安装包不完整。";
        case DownloadStage::Rename:
            return "无法完成 Codex 安装包下载：" + f.text;
        case DownloadStage::Send:
        case DownloadStage::Refused:
        case DownloadStage::Read:
            break;
    }
    return "下载 Codex 失败：" + f.text;
}

// Steps 2-8: the finished file's path or the failure text.
core::Result<fs::path> fetch(const AppHandle& app) {
    const std::string label = std::string("下载 Codex ") + kVariant;
    auto codex_home = codex_user_home();
    if (!codex_home) return core::fail(codex_home.error());
    auto downloads = platform::downloads_dir();
    // The Codex user home must resolve even when the system Downloads folder exists, because a
    // failure there ends fetch first.
    const fs::path folder = downloads ? *downloads : *codex_home / "Downloads";
    if (auto made = core::ensure_dir(folder); !made) return core::fail("无法创建下载文件夹：" + made.error());

    core::HttpClientOptions options;
    // The connection may take at most 30 s and the whole download 20 minutes, with at most 10
    // redirects.
    options.connect_timeout = std::chrono::seconds(30);
    options.total_timeout = std::chrono::seconds(1200);
    options.max_redirects = 10;
    options.redirects = core::RedirectRule::HttpsElsewhere;
    const core::HttpClient client(options);

    core::HttpRequest request;
    request.url = codex_dmg_url();
    request.headers = {{"User-Agent", kUserAgent}};

    // Starts at 5 because the caller has already sent 5 percent, so the first update needs at
    // least 7.
    unsigned last_sent = 5;
    core::FileDownloadSpec spec;
    spec.folder = folder;
    spec.file_name = kFileName;
    spec.temp_prefix = ".Brisant-";
    spec.max_bytes = kMaxBytes;
    spec.min_bytes = kMinBytes;
    spec.progress = [&](std::uint64_t done, std::uint64_t total) {
        // With a known total the percent runs from 5 to 95: 300 MB of 600 MB gives 5 + 45 = 50.
        // Without a total it stays at 50, and total == 0 goes to send_codex_progress as its fourth
        // argument.
        const unsigned percent =
            total > 0 ? 5 + static_cast<unsigned>(std::min<std::uint64_t>(done * 90 / total, 90)) : 50;
        // Sends only after a rise of 2 points or more since the last update, which also stops
        // repeats of the fixed 50 when the total is unknown.
        if (percent < last_sent + 2) return;
        last_sent = percent;
        const std::string meta = total > 0 ? "已下载 " + core::mebibytes_text(done) + " / " + core::mebibytes_text(total) + " MB"
                                           : "已下载 " + core::mebibytes_text(done) + " MB";
        send_codex_progress(app, label, percent, meta, total == 0, false, false);
    };
    auto outcome = client.download_file(request, spec);
    // download_file yields either a DownloadFailure or a FileDownload; a failure becomes its user
    // text.
    if (auto* failed = std::get_if<core::DownloadFailure>(&outcome)) return core::fail(failure_text(*failed));
    return std::get<core::FileDownload>(outcome).path;
}

}  // namespace

std::string codex_dmg_url() {
    if (core::test_mode()) {
        // The variable replaces the fixed address only in test mode, and only when it is set and
        // not empty.
        const char* url = std::getenv("MORVEL_TEST_CODEX_DMG_URL");
        if (url && *url) return url;
    }
    return "https://persistent.oaistatic.com/codex-app-prod/Codex.dmg";
}

core::Status download_codex_dmg(const AppHandle& app) {
    const std::string variant = kVariant;
    emit_codex_message(app, step_message(kStep, "running"));
    send_codex_status(app, "正在下载 Codex " + variant + "…");
    send_codex_progress(app, "下载 Codex " + variant, 5, "正在连接官方下载服务器…", true, false, false);

    auto target = fetch(app);
    if (!target) {
        // The progress line shows the cleaned text, while the raw error is returned for the
        // dispatcher to report.
        send_codex_progress(app, "Codex 下载失败", 100, core::sanitize_error_text(target.error()), false, true, true);
        emit_codex_message(app, step_message(kStep, "error"));
        send_codex_status(app, "Codex 下载失败");
        return core::fail(target.error());
    }
    const std::string path = target->string();

    // Select the file in a file manager window; the download stands whether or not that works.
    std::string reveal_error;
    // "open -R" selects the file in Finder. A tool that cannot run leaves its error, and a run
    // that fails leaves its trimmed stderr, or its exit status when stderr is empty.
    auto reveal = platform::run_tool("open", {"-R", path});
    if (!reveal) {
        reveal_error = reveal.error();
    } else if (!reveal->success()) {
        reveal_error = trimmed(core::utf8_valid(reveal->err));
        if (reveal_error.empty()) reveal_error = "Finder 返回状态 " + std::to_string(reveal->exit_status);
    }

    send_codex_progress(app, "Codex 下载完成", 100, "已保存到 " + path, false, true, false);
    emit_codex_message(app, step_message(kStep, "success"));
    send_codex_status(app, "Codex 安装包已下载");
    // The toast mentions Finder only when the reveal worked; otherwise it sends the user to the
    // Downloads folder, and the reason is logged as info.
    send_codex_toast(app,
                     reveal_error.empty() ? "下载完成，请在 Finder 中双击 DMG 安装"
                                          : "下载完成，请到“下载”文件夹双击 DMG 安装",
                     false);
    write_codex_log(app, "Codex " + variant + "安装包已下载到 " + path, "ok");
    if (!reveal_error.empty()) write_codex_log(app, "安装包已下载，但无法在 Finder 中显示：" + reveal_error, "info");
    return {};
}

}  // namespace codex
