#include "platform/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string_view>

namespace platform {
namespace {

// The kernel keeps at most 15 bytes of a command name.
constexpr std::size_t kCommLength = 15;

std::string read_small(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string_view base_name(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The kernel's command name ("comm" is much cheaper for the kernel to produce than "stat").
bool read_comm(const std::string& dir, std::string& comm) {
    comm = read_small(dir + "/comm");
    if (comm.empty()) return false;
    if (comm.back() == '\n') comm.pop_back();
    return true;
}

// A zombie has ended; only its entry waits to be collected.
bool ended(const std::string& dir) {
    std::string stat = read_small(dir + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    return stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// The file name of the executable, or of the command line's first word when the link cannot be
// read (another user's process).
std::string program_name(const std::string& dir) {
    char target[4096];
    ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
        std::string_view link(target, static_cast<std::size_t>(n));
        // A replaced executable reads as "<path> (deleted)"; it still names the program.
        constexpr std::string_view deleted = " (deleted)";
        if (link.size() > deleted.size() && link.substr(link.size() - deleted.size()) == deleted)
            link.remove_suffix(deleted.size());
        return std::string(base_name(link));
    }
    std::string cmdline = read_small(dir + "/cmdline");
    return std::string(base_name(std::string_view(cmdline.c_str())));
}

// The command name decides, as for `pgrep -x`; only a name longer than the kernel keeps needs
// the program's full name, and only a process whose shortened name fits is asked for it.
bool matches(const std::string& dir, const std::string& comm, const std::string& name, std::string& program) {
    if (name.empty()) return false;
    if (name.size() <= kCommLength) return comm == name;
    if (comm != std::string_view(name).substr(0, kCommLength)) return false;
    if (program.empty()) program = program_name(dir);
    return program == name;
}

}  // namespace

namespace {

// One pass over /proc for all names; nothing when /proc cannot be listed.
std::optional<std::vector<bool>> scan(const std::vector<std::string>& names) {
    std::vector<bool> found(names.size(), false);
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::nullopt;
    std::string comm, program;
    std::size_t left = names.size();
    while (left > 0) {
        dirent* entry = ::readdir(proc);
        if (!entry) break;
        const char* id = entry->d_name;
        if (*id < '1' || *id > '9' || std::strspn(id, "0123456789") != std::strlen(id)) continue;
        const std::string dir = std::string("/proc/") + id;
        if (!read_comm(dir, comm)) continue;
        program.clear();
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (!found[i] && matches(dir, comm, names[i], program) && !ended(dir)) {
                found[i] = true;
                --left;
            }
        }
    }
    ::closedir(proc);
    return found;
}

}  // namespace

std::vector<bool> processes_running(const std::vector<std::string>& names) {
    return scan(names).value_or(std::vector<bool>(names.size(), false));
}

core::Result<bool> process_named_running(const std::string& name) {
    auto found = scan({name});
    if (!found) return core::fail("无法读取进程列表。");
    return static_cast<bool>(found->front());
}

}  // namespace platform
