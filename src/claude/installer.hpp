// Installing Claude Desktop: the maker's disk image fetched from its download entries (HTTP
// client, then curl), else through the user's browser; the image and the app's signature and
// architecture checked; the app put into the home folder's Applications with the old copy kept
// until the new one is in place; the install record written.
//
// Every call blocks (downloads, child processes, waits); run it on a pool thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "claude/desktop_app.hpp"
#include "core/result.hpp"

namespace claude {

// One candidate file of the Downloads scan.
struct DmgStamp {
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::optional<std::int64_t> mtime_ns;
    bool operator==(const DmgStamp&) const = default;
};

// The maker's download redirect address and the origins of its web and API hosts. In test mode
// MORVEL_TEST_CLAUDE_SITE and MORVEL_TEST_CLAUDE_API_SITE, when set, stand for the two origins.
std::string claude_web_origin();
std::string claude_api_origin();
std::string claude_download_url();

// The disk image check: at least 1024 bytes and the trailer "koly" 512 bytes before the end.
core::Status validate_dmg_file(const std::filesystem::path& file);

// Regular files (links followed) whose lower-cased name begins with "claude", not with
// "ostrel", and ends with ".dmg", by path. An unreadable folder gives an empty map.
std::map<std::filesystem::path, DmgStamp> find_downloaded_claude_dmg(const std::filesystem::path& folder);

// The image the browser finished: in path order, the first file of `now` whose stamp differs from
// `before` (or is new), is unchanged since `previous` (one poll ago) and passes the image check.
std::optional<std::filesystem::path> pick_browser_dmg(const std::map<std::filesystem::path, DmgStamp>& before,
                                                      const std::map<std::filesystem::path, DmgStamp>& previous,
                                                      const std::map<std::filesystem::path, DmgStamp>& now);

// The whole install; the installed app's path or the final user-facing error.
core::Result<std::filesystem::path> install_claude_app(const ClaudeInstallContext& context);

}  // namespace claude
