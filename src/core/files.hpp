// File writes that never leave a half-written target behind.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/result.hpp"

namespace core {

enum class FileMode {
    Normal,  // a new file gets 0666 before the creation mask; an existing one keeps its bits
    Secret,  // the file ends 0600, new or not (keys, sessions, tokens, logins)
};

// Replaces `target` through a temporary file in the same folder ("." + name + "." + `temp_tag` +
// "-" + UUID + ".tmp"; each module names its own), fully synced, then renamed over it. Missing parent folders are created. A
// target that is a symbolic link stays one: the file it points to is what gets replaced (in that
// file's folder). The target is either the old file or the whole new one; no temporary file is
// left behind. Errors name the file and the reason in Chinese (file_error_text), or "文件路径无效。"
// for a target without a parent folder.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes,
                    FileMode mode = FileMode::Normal, std::string_view temp_tag = "brisant");

// One file of a change of several files: its new content, or none to remove it.
struct FileChange {
    std::filesystem::path path;
    std::optional<std::string> content;
    FileMode mode = FileMode::Normal;
};

// What a change of several files may need beyond the files themselves.
struct ReplaceOptions {
    // A last step after every file is in place (storing a keychain item, say); its failure puts
    // every file back like a failed file step.
    std::function<Status()> finish;
    // Set when putting a file back failed: the files are then not all as they were.
    bool* put_back_incomplete = nullptr;
};

// Replaces several files as one change, in order. Before anything is written every existing file
// is set aside in its own folder (a second hard link, or a copy where links are not possible),
// whether or not its bytes could be read; a file that cannot be set aside refuses the whole change
// before anything is written. A file to remove is renamed aside (a symbolic link itself, not its
// target). When a step fails, every file is put back as it was, the same file with its mode and
// links (a file that did not exist is removed again), and the first error is returned; on success
// the set-aside copies are dropped.
Status replace_files(const std::vector<FileChange>& changes, const ReplaceOptions& options = {});

// The file a path names once symbolic links are followed (a relative link is read against its
// own folder): writes go to that file, so a link into a dotfiles folder stays a link. A path that
// does not exist, or a link to nothing, names the file that a write creates.
Result<std::filesystem::path> link_target(std::filesystem::path p);

// Creates the folder with every missing parent (0777 before the creation mask); an existing
// folder is success. The error names the folder and the reason (file_error_text).
Status ensure_dir(const std::filesystem::path& dir);

// Moves `from` to `to` in one step unless `to` already exists (then the error is EEXIST's text
// and nothing moves). Both must be on the same file system.
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the files it names when it goes out of scope, ignoring errors (temporary files that
// must not outlive an operation, whichever way it ends).
struct RemoveOnExit {
    std::vector<std::filesystem::path> paths;
    RemoveOnExit() = default;
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;
    ~RemoveOnExit() {
        for (const auto& p : paths) {
            std::error_code ec;
            std::filesystem::remove(p, ec);
        }
    }
};

// The whole content of a regular file (symbolic links followed). Never blocks on a pipe or a
// device: what is not a regular file is refused. Errors: kind NotFound for a path that does not
// exist, Unreadable for anything else (no access, a folder, a pipe, an I/O error); the text names
// the file and the reason (file_error_text; "不是普通文件。" for a pipe, socket or device).
Result<std::string> read_file_status(const std::filesystem::path& path);

// The whole content of a file, or nothing when it cannot be read (read_file_status).
std::optional<std::string> read_file(const std::filesystem::path& path);

// The system's description of an error number, e.g. "Permission denied (os error 13)".
std::string os_error_text(int err);

// What was being done to a file when the system refused.
enum class FileAction { Read, Write, CreateFolder };

// The reason for a file-system error number as the user reads it, a finished Chinese sentence:
// no space left, read-only, no permission, missing, and so on; other numbers give
// "系统错误（错误号 N）。".
std::string file_error_reason(int err);

// A file-system failure naming the action and the file by its name (a full path would be hidden
// on the page): "无法写入 config.toml：磁盘空间不足，请清理磁盘后重试。".
std::string file_error_text(FileAction action, int err, const std::filesystem::path& file);

}  // namespace core
