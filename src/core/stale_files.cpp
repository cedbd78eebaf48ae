#include "core/stale_files.hpp"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "core/folder_walk.hpp"

namespace core {

namespace {

#define MORVEL_UUID "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"

// Every temporary name the program gives, anchored at both ends.
const RE2& own_names() {
    static const RE2 pattern(
        // write_atomic's temporary file (tagged by the module that writes), replace_files'
        // set-aside copy of a file, and a restored file checked beside its target
        "\\..+\\.(?:brisant|tamblin|restore)-" MORVEL_UUID "\\.tmp"
        // the ZCode configuration writer's temporary file
        "|\\.tamblin-" MORVEL_UUID "\\.tmp"
        // a conversation archive being written, and the database snapshot it reads from
        "|\\.brisant-(?:conversations|safety-before-restore)-" MORVEL_UUID "\\.zip\\.partial"
        "|\\.state_5\\.snapshot-" MORVEL_UUID "\\.sqlite(?:-journal)?"
        // the archived database during a restore merge
        "|state_5\\.backup-" MORVEL_UUID "\\.sqlite(?:-journal|-wal|-shm)?"
        // unfinished downloads of the installers and the Codex disk image
        "|\\.(?:Brisant|Claude-part|ZCode|download)-" MORVEL_UUID "\\.part"
        "|\\.Claude-(?:download|browser)-" MORVEL_UUID "\\.dmg");
    return pattern;
}

#undef MORVEL_UUID

// File-system time stamps come from a coarse clock and can lie a little before the moment a file
// was really made; the start time is exact to a clock tick.
constexpr std::chrono::milliseconds kClockMargin{200};

void remove_if_stale(const std::filesystem::path& file, std::chrono::system_clock::time_point older_than,
                     std::size_t& removed) {
    if (!is_own_temporary_name(file.filename().native())) return;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // The inode's change time, not the content's: a set-aside copy made by a hard link keeps the
    // old content's time, but giving the file its second name changed the inode, so a copy this
    // process is still holding never looks older than the process.
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_ctim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
    if (changed >= older_than) return;
    if (::unlink(file.c_str()) == 0) ++removed;
}

}  // namespace

bool is_own_temporary_name(std::string_view name) {
    return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), own_names());
}

std::chrono::system_clock::time_point process_start_time() {
    // The kernel counts a process's start in clock ticks since boot; its age is then exact to a
    // tick, where the boot time in seconds would not be.
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    const auto name_end = line.rfind(')');
    timespec boot{};
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    // The two clocks are read one right after the other, after the file: a pause between them
    // (a busy machine) would move the start by its length.
    const auto now = std::chrono::system_clock::now();
    if (name_end == std::string::npos || ticks_per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
        return now;
    std::istringstream fields(line.substr(name_end + 2));
    std::string field;
    // After the name: state is field 3, the start time field 22.
    for (int i = 3; i < 22 && (fields >> field); ++i) {
    }
    unsigned long long started_ticks = 0;
    if (!(fields >> started_ticks)) return now;
    const auto since_boot = std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
    const auto at_start = std::chrono::nanoseconds(static_cast<long long>(started_ticks) * 1'000'000'000LL /
                                                   ticks_per_second);
    if (at_start > since_boot) return now;
    return now - std::chrono::duration_cast<std::chrono::system_clock::duration>(since_boot - at_start);
}

std::size_t remove_stale_temporary_files(const std::vector<SweepFolder>& folders,
                                         std::chrono::system_clock::time_point older_than) {
    std::size_t removed = 0;
    for (const auto& folder : folders) {
        if (folder.path.empty()) continue;
        if (folder.recursive) {
            for_each_regular_file(folder.path, [&](const std::filesystem::path& file) {
                remove_if_stale(file, older_than, removed);
            });
            continue;
        }
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder.path, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec))
            remove_if_stale(it->path(), older_than, removed);
    }
    return removed;
}

std::size_t remove_stale_temporary_files(const std::vector<SweepFolder>& folders) {
    return remove_stale_temporary_files(folders, process_start_time() - kClockMargin);
}

}  // namespace core
