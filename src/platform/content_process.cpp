#include "platform/content_process.hpp"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace platform {
namespace {

struct Launch {
    unsigned long long tick = 0;  // clock ticks since boot, as the kernel counts a process's start
    std::string label;
};

// UI-thread state: the windows' launch requests, oldest first. Only the last few matter.
std::deque<Launch> g_launches;
constexpr std::size_t kLaunchesKept = 64;

unsigned long long boot_ticks_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    const long hz = ::sysconf(_SC_CLK_TCK);
    const unsigned long long ns = static_cast<unsigned long long>(ts.tv_sec) * 1'000'000'000ULL +
                                  static_cast<unsigned long long>(ts.tv_nsec);
    return ns / (1'000'000'000ULL / static_cast<unsigned long long>(hz > 0 ? hz : 100));
}

struct Candidate {
    std::int32_t pid = 0;
    unsigned long long start = 0;
};

// A live direct child with the web-process name, read from /proc/<pid>/stat.
std::optional<Candidate> read_candidate(const char* pid_text, pid_t self) {
    std::ifstream in(std::string("/proc/") + pid_text + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so split at the last ')'.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    if (line.compare(open + 1, close - open - 1, kWebProcessComm) != 0) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    std::vector<std::string> fields;  // fields 3 onwards
    while (rest >> field && fields.size() < 20) fields.push_back(field);
    if (fields.size() < 20) return std::nullopt;
    if (fields[0] == "Z" || fields[0] == "X") return std::nullopt;  // ended, not yet reaped
    if (std::atol(fields[1].c_str()) != self) return std::nullopt;
    return Candidate{static_cast<std::int32_t>(std::atol(pid_text)), std::strtoull(fields[19].c_str(), nullptr, 10)};
}

std::vector<Candidate> web_process_children() {
    std::vector<Candidate> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    const pid_t self = ::getpid();
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        if (auto c = read_candidate(e->d_name, self)) out.push_back(*c);
    }
    ::closedir(proc);
    return out;
}

// The window whose launch request came last before the process started; empty when none did.
std::string owner_of(const Candidate& c) {
    std::string owner;
    for (const auto& launch : g_launches)
        if (launch.tick <= c.start) owner = launch.label;
    return owner;
}

}  // namespace

void note_content_process_launch(const std::string& label) {
    g_launches.push_back(Launch{boot_ticks_now(), label});
    while (g_launches.size() > kLaunchesKept) g_launches.pop_front();
}

std::int32_t content_process_of(const std::string& label) {
    const auto children = web_process_children();
    std::optional<Candidate> best;
    for (const auto& c : children) {
        if (owner_of(c) != label) continue;
        // A window has one live process; should a second one appear (a spare started ahead of
        // need), the older one is the one serving the page.
        if (!best || c.start < best->start || (c.start == best->start && c.pid < best->pid)) best = c;
    }
    if (best) return best->pid;
    // A process of a view that nobody recorded is only taken when nothing else could be meant.
    if (children.size() == 1 && owner_of(children.front()).empty()) return children.front().pid;
    return 0;
}

}  // namespace platform
