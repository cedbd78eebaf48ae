#include "core/runlog.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "core/paths.hpp"
#include "core/timefmt.hpp"

namespace core {

namespace {

constexpr const char* kLogName = "运行记录.log";
constexpr const char* kOldName = "运行记录.log.1";
constexpr int kMaxFrames = 128;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Everything below this line up to the hook's install is async-signal-safe: no allocation,
// no locks, only system calls on fixed buffers.

void write_raw(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

// A text being built in a fixed buffer; what does not fit is dropped.
struct FixedText {
    char data[4096];
    std::size_t len = 0;

    void put(const char* s, std::size_t n) {
        for (std::size_t i = 0; i < n && len < sizeof data; ++i) data[len++] = s[i];
    }
    void put(const char* s) { put(s, std::strlen(s)); }
    void put_num(unsigned long long v, int width) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v > 0);
        for (int i = n; i < width; ++i) put("0", 1);
        while (n > 0) put(&digits[--n], 1);
    }
};

// Creates `dir` and its missing parents; failures are left to the open that follows.
void make_dirs(const char* dir) {
    char buf[PATH_MAX];
    std::size_t len = std::strlen(dir);
    if (len == 0 || len >= sizeof buf) return;
    std::memcpy(buf, dir, len + 1);
    for (std::size_t i = 1; i < len; ++i) {
        if (buf[i] == '/') {
            buf[i] = '\0';
            ::mkdir(buf, 0777);
            buf[i] = '/';
        }
    }
    ::mkdir(buf, 0777);
}

// Opens the run log for appending, moving a too-big one aside first; -1 when it cannot be opened.
int open_run_log(const char* dir, const char* log, const char* old) {
    make_dirs(dir);
    struct stat st {};
    if (::stat(log, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kRunLogLimit) {
        ::rename(log, old);
    }
    return ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

void write_backtrace(int fd) {
    void* frames[kMaxFrames];
    int n = ::backtrace(frames, kMaxFrames);
    if (n > 0) ::backtrace_symbols_fd(frames, n, fd);
}

// Paths and the UTC offset, fixed when the hook is installed, for use inside a signal handler.
struct CachedPaths {
    bool valid = false;
    char dir[PATH_MAX];
    char log[PATH_MAX];
    char old[PATH_MAX];
};
CachedPaths g_paths;
long g_utc_offset = 0;

std::atomic<bool> g_installed{false};
// Set by whichever path writes the entry first, so one failure gives one entry (std::terminate
// ends in abort(), which raises SIGABRT once more).
std::atomic<bool> g_reported{false};
struct sigaction g_previous[NSIG];
std::terminate_handler g_previous_terminate = nullptr;

// RFC 3339 local time from the cached offset (localtime_r may take a lock).
void put_time(FixedText& t) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    long long local = static_cast<long long>(ts.tv_sec) + g_utc_offset;
    long long days = local / 86400;
    long long rem = local % 86400;
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long day = doy - (153 * mp + 2) / 5 + 1;
    long long month = mp < 10 ? mp + 3 : mp - 9;
    long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    t.put_num(static_cast<unsigned long long>(year), 4);
    t.put("-");
    t.put_num(static_cast<unsigned long long>(month), 2);
    t.put("-");
    t.put_num(static_cast<unsigned long long>(day), 2);
    t.put("T");
    t.put_num(static_cast<unsigned long long>(rem / 3600), 2);
    t.put(":");
    t.put_num(static_cast<unsigned long long>(rem / 60 % 60), 2);
    t.put(":");
    t.put_num(static_cast<unsigned long long>(rem % 60), 2);
    long ns = ts.tv_nsec;
    if (ns != 0) {
        int digits = ns % 1000000 == 0 ? 3 : ns % 1000 == 0 ? 6 : 9;
        long frac = ns;
        for (int i = digits; i < 9; ++i) frac /= 10;
        t.put(".");
        t.put_num(static_cast<unsigned long long>(frac), digits);
    }
    long off = g_utc_offset;
    t.put(off < 0 ? "-" : "+");
    if (off < 0) off = -off;
    t.put_num(static_cast<unsigned long long>(off / 3600), 2);
    t.put(":");
    t.put_num(static_cast<unsigned long long>(off / 60 % 60), 2);
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

// Hands the signal to whatever was installed before; the default action ends the process.
void chain_signal(int sig, siginfo_t* info, void* context) {
    const struct sigaction& prev = g_previous[sig];
    ::sigaction(sig, &prev, nullptr);
    if (prev.sa_flags & SA_SIGINFO) {
        if (prev.sa_sigaction) {
            prev.sa_sigaction(sig, info, context);
            return;
        }
    } else if (prev.sa_handler == SIG_IGN) {
        return;
    } else if (prev.sa_handler != SIG_DFL) {
        prev.sa_handler(sig);
        return;
    }
    // Default action: blocked while this handler runs, delivered as soon as it returns (a
    // hardware fault would also simply happen again).
    ::raise(sig);
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
    int saved_errno = errno;
    if (!g_reported.exchange(true) && g_paths.valid) {
        int fd = open_run_log(g_paths.dir, g_paths.log, g_paths.old);
        if (fd >= 0) {
            FixedText head;
            put_time(head);
            head.put(" fatal \n");
            write_raw(fd, head.data, head.len);
            write_backtrace(fd);
            ::close(fd);
        }
        FixedText msg;
        msg.put("fatal signal ");
        msg.put(signal_name(sig));
        msg.put("\n");
        write_raw(STDERR_FILENO, msg.data, msg.len);
    }
    chain_signal(sig, info, context);
    errno = saved_errno;
}

void on_terminate() {
    if (!g_reported.exchange(true)) write_panic_log("");
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

struct LogPaths {
    std::string dir, log, old;
};

std::optional<LogPaths> current_paths() {
    auto dir = app_data_dir();
    if (!dir) return std::nullopt;
    return LogPaths{dir->string(), (*dir / kLogName).string(), (*dir / kOldName).string()};
}

}  // namespace

void append_run_log(std::string_view entry) {
    auto paths = current_paths();
    if (!paths) return;
    int fd = open_run_log(paths->dir.c_str(), paths->log.c_str(), paths->old.c_str());
    if (fd < 0) return;
    write_raw(fd, entry.data(), entry.size());
    ::close(fd);
}

void write_panic_log(std::string_view location) {
    try {
        auto paths = current_paths();
        if (!paths) return;
        std::string head = rfc3339_local(std::chrono::system_clock::now());
        head += " fatal ";
        head += location;
        head += '\n';
        int fd = open_run_log(paths->dir.c_str(), paths->log.c_str(), paths->old.c_str());
        if (fd < 0) return;
        write_raw(fd, head.data(), head.size());
        write_backtrace(fd);
        ::close(fd);
    } catch (...) {
        // Logging a failure must never become a failure of its own.
    }
}

void install_fatal_hook() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (auto paths = current_paths(); paths && paths->log.size() < PATH_MAX && paths->old.size() < PATH_MAX) {
            std::memcpy(g_paths.dir, paths->dir.c_str(), paths->dir.size() + 1);
            std::memcpy(g_paths.log, paths->log.c_str(), paths->log.size() + 1);
            std::memcpy(g_paths.old, paths->old.c_str(), paths->old.size() + 1);
            g_paths.valid = true;
        }
        time_t now = ::time(nullptr);
        struct tm tm {};
        if (::localtime_r(&now, &tm)) g_utc_offset = tm.tm_gmtoff;

        // The first backtrace() loads the unwinder, which allocates: do it now, not in a handler.
        void* frame[2];
        ::backtrace(frame, 2);

        // An overflowed stack can only be reported from a stack of its own.
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
            static char alt_stack[64 * 1024];
            stack_t alt{};
            alt.ss_sp = alt_stack;
            alt.ss_size = sizeof alt_stack;
            ::sigaltstack(&alt, nullptr);
        }

        g_previous_terminate = std::set_terminate(on_terminate);
        for (int sig : kSignals) {
            struct sigaction sa {};
            sa.sa_sigaction = on_fatal_signal;
            sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
            sigemptyset(&sa.sa_mask);
            ::sigaction(sig, &sa, &g_previous[sig]);
        }
        g_installed = true;
    });
}

void report_fatal(std::string_view message, SourceLocation where) {
    std::string location = std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
                           std::to_string(where.column());
    if (g_installed && !g_reported.exchange(true)) write_panic_log(location);
    std::string report = "fatal error at " + location + ": " + std::string(message) + "\n";
    write_raw(STDERR_FILENO, report.data(), report.size());
}

void fatal_error(std::string_view message, SourceLocation where) {
    report_fatal(message, where);
    std::abort();
}

}  // namespace core
