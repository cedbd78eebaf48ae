/*
 * Reads the /proc process table for the X11 platform: the current user's processes with absolute
 * executable paths, whether a process has ended, and a launch detached from this process.
 * user_processes fills only executable_path of each RunningApp and sorts the list by pid.
 * process_ended reads the state letter from /proc/<pid>/stat. launch_detached starts a program and
 * returns without waiting for it.
 */
#include "tarnwick/x11/processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <fstream>
#include <iterator>

extern char** environ;

namespace tarnwick {

static std::optional<std::int32_t> pid_of(const std::string& name) {
    // Only names made of one to nine digits are accepted, so entries such as "self" are skipped
    // and stol always fits in 32 bits (at most 999999999).
    if (name.empty() || name.size() > 9 || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return static_cast<std::int32_t>(std::stol(name));
}

static std::optional<fs::path> executable_of(const fs::path& proc_dir) {
    std::error_code ec;
    fs::path exe = fs::read_symlink(proc_dir / "exe", ec);
    if (!ec && exe.is_absolute()) return exe;
    // The link is unreadable for some processes; the command line still names the program.
    std::ifstream in(proc_dir / "cmdline", std::ios::binary);
    std::string argv0;
    std::getline(in, argv0, '\0');
    // A relative argv[0] cannot be placed, so the process is skipped.
    if (!argv0.empty() && argv0.front() == '/') return fs::path(argv0);
    return std::nullopt;
}

std::vector<RunningApp> user_processes() {
    std::vector<RunningApp> out;
    const uid_t uid = getuid();
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        auto pid = pid_of(it->path().filename().string());
        if (!pid) continue;
        struct stat st {};
        // The owner of the /proc/<pid> folder is the process's owner; only processes of this
        // process's real user are kept.
        if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != uid) continue;
        auto exe = executable_of(it->path());
        if (!exe) continue;
        out.push_back(RunningApp{*pid, std::nullopt, std::move(*exe)});
    }
    // Directory order is unspecified, so the list is sorted to give a stable order.
    std::sort(out.begin(), out.end(), [](const RunningApp& a, const RunningApp& b) { return a.pid < b.pid; });
    return out;
}

bool process_ended(std::int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state letter follows the command name, which is in parentheses and may hold anything.
    auto close = stat.rfind(')');
    // An unreadable file, for example one of a process that has already gone, reads as empty and
    // counts as ended. In "12 (a) b) S 1 …", the last ')' is followed by a space and then 'S'.
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    char state = stat[close + 2];
    // Z is a zombie and X is a dead process.
    return state == 'Z' || state == 'X';
}

std::optional<std::string> launch_detached(const fs::path& executable) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input reads /dev/null, and standard output and error write to it.
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // The child keeps no other inherited descriptors and starts in the root folder.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawn_file_actions_addchdir_np(&fa, "/");
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // The child gets a new session, an empty signal mask and default handling for every signal, so
    // nothing from this process's signal state carries over.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string path = executable.string();
    // argv[0] is the executable path itself; the environment is passed on unchanged.
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns an error number, which becomes the system message after the path.
    if (rc != 0) return path + ": " + std::error_code(rc, std::system_category()).message();
    return std::nullopt;
}

}  // namespace tarnwick
