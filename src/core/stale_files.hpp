// The program's own temporary and set-aside files that a killed run left behind. They can hold
// whole copies of keys and logins, so they are removed at start (and before a backup, which
// would otherwise archive them); nothing of the user's is ever touched.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

namespace core {

// Whether `name` is one of the names this program gives its temporary files: the temporary and
// set-aside copies of write_atomic and replace_files (".<name>.brisant-<uuid>.tmp"), the ZCode
// writer's ".tamblin-<uuid>.tmp", an archive being written (".brisant-…-<uuid>.zip.partial"),
// the conversation database's snapshot, a restore's checked copies and scratch database, and
// unfinished downloads.
// Each holds a random UUID version 4 in lower case, so a name of the user's does not match.
bool is_own_temporary_name(std::string_view name);

// A folder the program writes into; `recursive` also looks through every folder below it
// (symbolic links are not followed).
struct SweepFolder {
    std::filesystem::path path;
    bool recursive = false;
};

// When this process started (the kernel's record of it, exact to a clock tick).
std::chrono::system_clock::time_point process_start_time();

// Removes, in each folder, every regular file with one of the program's own temporary names
// whose inode last changed before `older_than` (files of the running process, set-aside hard
// links included, are newer). Folders, links and everything else are left alone; a folder that cannot be read is passed over.
// Returns how many files were removed.
std::size_t remove_stale_temporary_files(const std::vector<SweepFolder>& folders,
                                         std::chrono::system_clock::time_point older_than);

// The same for files older than the running process (process_start_time, less a margin for
// file systems whose clocks run coarser than the system's).
std::size_t remove_stale_temporary_files(const std::vector<SweepFolder>& folders);

}  // namespace core
