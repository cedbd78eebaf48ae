#include "platform/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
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

struct ProcessNames {
    std::string comm;
    std::string exe;    // file name of the executable, "" when unreadable
    std::string argv0;  // file name of the first command-line word
};

// Nothing for a zombie or a process that went away meanwhile.
bool read_process(const std::string& dir, ProcessNames& out) {
    std::string stat = read_small(dir + "/stat");
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat.size())
        return false;
    char state = stat[close + 2];
    if (state == 'Z' || state == 'X') return false;
    out.comm = stat.substr(open + 1, close - open - 1);
    char target[4096];
    ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target - 1);
    out.exe.clear();
    if (n > 0) {
        std::string_view link(target, static_cast<std::size_t>(n));
        // A replaced executable reads as "<path> (deleted)"; it still names the program.
        constexpr std::string_view deleted = " (deleted)";
        if (link.size() > deleted.size() && link.substr(link.size() - deleted.size()) == deleted)
            link.remove_suffix(deleted.size());
        out.exe = std::string(base_name(link));
    }
    std::string cmdline = read_small(dir + "/cmdline");
    out.argv0 = std::string(base_name(std::string_view(cmdline.c_str())));
    return true;
}

bool matches(const ProcessNames& p, const std::string& name) {
    if (name.empty()) return false;
    return (name.size() <= kCommLength && p.comm == name) || p.exe == name || p.argv0 == name;
}

}  // namespace

std::vector<bool> processes_running(const std::vector<std::string>& names) {
    std::vector<bool> found(names.size(), false);
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    const pid_t self = ::getpid();
    ProcessNames p;
    std::size_t left = names.size();
    while (left > 0) {
        dirent* entry = ::readdir(proc);
        if (!entry) break;
        const char* id = entry->d_name;
        if (*id < '1' || *id > '9' || std::strspn(id, "0123456789") != std::strlen(id)) continue;
        if (std::atoi(id) == self) continue;
        if (!read_process(std::string("/proc/") + id, p)) continue;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (!found[i] && matches(p, names[i])) {
                found[i] = true;
                --left;
            }
        }
    }
    ::closedir(proc);
    return found;
}

}  // namespace platform
