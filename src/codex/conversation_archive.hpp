// Conversation backup archives: which of Codex's files make up its local conversations, the ZIP
// archive (with its manifest) that holds a copy of them, and reading such an archive back.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"
#include "core/result.hpp"

namespace codex {

inline constexpr const char* kBackupArchivePrefix = "brisant-conversations";
inline constexpr const char* kSafetyArchivePrefix = "brisant-safety-before-restore";
inline constexpr const char* kNoConversationData = "没有找到可备份的 Codex 对话数据。";

// One file of the conversation data: where it is, and its name inside an archive.
struct BackupFile {
    std::filesystem::path path;
    std::string archive_path;
    bool operator==(const BackupFile&) const = default;
};

// state_5.sqlite, .codex-global-state.json and session_index.jsonl (regular files, a link to
// one counts), then every regular file below "sessions" and "archived_sessions" in walk order
// (links not followed). Never fails; empty when there is no conversation data.
std::vector<BackupFile> collect_backup_files(const std::filesystem::path& codex_home);

struct ManifestFile {
    std::string path;
    std::uint64_t length = 0;
    std::string sha256;
};

struct Manifest {
    std::uint32_t format_version = 1;
    bool excludes_auth = true;
    std::string platform = "darwin";
    std::string created_at_utc;
    std::vector<ManifestFile> files;
};

// manifest.json: pretty-printed with two spaces, keys in their fixed order.
std::string manifest_text(const Manifest& manifest);
// Reads manifest.json strictly: every key present with its type (keys in any order, unknown
// keys ignored); the error names the missing key or the wrong type.
core::Result<Manifest> parse_manifest(std::string_view text);

// RFC 3339 in UTC: date "T" time, a fraction of 3, 6 or 9 digits when it is not zero, "+00:00".
std::string utc_rfc3339(std::chrono::system_clock::time_point tp);
// "<prefix>-<%Y%m%dT%H%M%SZ in UTC>-<8 hex digits of a new UUID>.zip"
std::string archive_file_name(std::string_view prefix, std::chrono::system_clock::time_point finished);

struct ArchiveResult {
    std::filesystem::path path;
    std::size_t file_count = 0;
    std::uint64_t size = 0;
    core::Json to_json() const;  // {path, fileCount, size}
};

// Called after each file has gone into the archive: its position (from 1), the count, its name.
using ArchiveReporter = std::function<void(std::size_t index, std::size_t count, const std::string& archive_path)>;

// Receives what a backup wants the user to know although it succeeds (a log line).
using ArchiveNotice = std::function<void(const std::string& text)>;

// Writes a new archive of the conversation data into `backup_dir` (which must exist). Entries
// in list order, then manifest.json; each deflated, dated 1980-01-01 00:00:00, mode 0600, no
// ZIP64. The archive is streamed into a temporary file in `backup_dir` and then moved to its
// final name, never over an existing file, so it exists under that name only when complete.
// Files are sized by their status and opened one at a time, only while their entry is written.
// The conversation database is read through SQLite, so rows still in its write-ahead log are
// part of the copy; a database SQLite refuses is taken as its bytes, with its -wal file as an
// extra entry "state_5.sqlite-wal" that the manifest does not list, and `notice` is told.
core::Result<ArchiveResult> create_backup_archive(const std::filesystem::path& codex_home,
                                                  const std::filesystem::path& backup_dir, std::string_view prefix,
                                                  const ArchiveReporter& reporter = {},
                                                  const ArchiveNotice& notice = {});
// The same over a list collected before.
core::Result<ArchiveResult> create_backup_archive(const std::vector<BackupFile>& files,
                                                  const std::filesystem::path& backup_dir, std::string_view prefix,
                                                  const ArchiveReporter& reporter = {},
                                                  const ArchiveNotice& notice = {});

// After "\" became "/": one of the three single files, or a path below "sessions/" or
// "archived_sessions/". Letter case counts.
bool is_restorable_path(std::string_view path);

// An archive whose manifest and every listed file have been checked.
class BackupArchive {
public:
    BackupArchive(BackupArchive&&) noexcept;
    BackupArchive& operator=(BackupArchive&&) noexcept;
    ~BackupArchive();

    const Manifest& manifest() const { return manifest_; }
    // The bytes of a listed file, checked against its length and SHA-256 (never more than its
    // length and one byte are held).
    core::Result<std::string> read(const ManifestFile& file) const;
    // Inflates a listed file once into the open file `fd`, hashing it on the way, and checks
    // its length and SHA-256 (the file never receives more than the listed length).
    core::Status check(const ManifestFile& file, int fd) const;

private:
    friend core::Result<BackupArchive> read_backup_archive(const std::filesystem::path& archive);
    struct Zip;
    BackupArchive(std::unique_ptr<Zip> zip, Manifest manifest);
    std::unique_ptr<Zip> zip_;
    Manifest manifest_;
};

// Opens an archive and checks its manifest: present, no larger than a real one can be, valid,
// format 1 excluding the login, every listed path restorable, listed once and present in the
// archive. Each file's length and SHA-256 are checked as it is read (`read`, `check`), at most
// to its listed length and one byte, so a crafted archive cannot make a read hold more.
core::Result<BackupArchive> read_backup_archive(const std::filesystem::path& archive);

}  // namespace codex
