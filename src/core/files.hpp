// File writes that never leave a half-written target behind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/result.hpp"

namespace core {

enum class FileMode {
    Normal,  // a new file gets 0666 before the creation mask
    Secret,  // a new file gets 0600 (keys, sessions, tokens)
};

// Replaces `target` through a temporary file in the same folder ("." + name + ".brisant-" +
// UUID + ".tmp"), fully synced, then renamed over it. Missing parent folders are created; an
// existing target keeps its permission bits. The target is either the old file or the whole
// new one; no temporary file is left behind. Errors are the system's descriptions, or
// "文件路径无效。" for a target without a parent folder.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes,
                    FileMode mode = FileMode::Normal);

// Creates the folder with every missing parent (0777 before the creation mask); an existing
// folder is success. The error is the system's description.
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

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// The system's description of an error number, e.g. "Permission denied (os error 13)".
std::string os_error_text(int err);

}  // namespace core
