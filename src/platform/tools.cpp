#include "platform/tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/paths.hpp"
#include "platform/app_bundles.hpp"
#include "platform/opener.hpp"

extern char** environ;

namespace platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Each tool by name, the path the macOS program has, and its stand-in here (none: the tool does
// not exist on this system and every use of it fails with a clear sentence).
struct ToolEntry {
    const char* name;
    const char* macos_path;
    const char* linux_path;
};

constexpr std::array<ToolEntry, 12> kTools{{
    // Only the "open a URL or a file" form of open has a stand-in; see check_open_args.
    {"open", "/usr/bin/open", "/usr/bin/xdg-open"},
    {"pgrep", "/usr/bin/pgrep", "/usr/bin/pgrep"},
    {"ps", "/bin/ps", "/bin/ps"},
    {"kill", "/bin/kill", "/bin/kill"},
    {"id", "/usr/bin/id", "/usr/bin/id"},
    {"curl", "/usr/bin/curl", "/usr/bin/curl"},
    {"osascript", "/usr/bin/osascript", nullptr},
    {"hdiutil", "/usr/bin/hdiutil", nullptr},
    {"codesign", "/usr/bin/codesign", nullptr},
    {"lipo", "/usr/bin/lipo", nullptr},
    {"ditto", "/usr/bin/ditto", nullptr},
    {"screencapture", "/usr/sbin/screencapture", nullptr},
}};

const ToolEntry* find_tool(const std::string& name_or_macos_path) {
    for (const auto& t : kTools) {
        if (name_or_macos_path == t.name || name_or_macos_path == t.macos_path) return &t;
    }
    return nullptr;
}

std::string unavailable_text(const std::string& tool) { return "此系统上没有 " + tool + "，无法完成该操作。"; }

bool is_executable_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// `open -a BUNDLE`: the one form that names an app rather than a document.
bool is_open_app_form(const std::vector<std::string>& args) {
    return args.size() == 2 && args[0] == "-a" && !args[1].empty();
}

// Here `open -a BUNDLE` starts the bundle's own program detached, or brings it to the front when
// it already runs (app_bundles); the outcome reads like the tool's.
ToolResult open_app_form(const std::string& bundle) {
    ToolResult result;
    if (auto failed = open_app_bundle(bundle)) {
        result.exit_status = 1;
        result.err = "无法打开 " + bundle + "：" + failed->text;
    } else {
        result.exit_status = 0;
    }
    return result;
}

// `open TARGET` with one address or path: handed to the desktop's default handler, which is not
// waited for and has no time limit (a browser started in the foreground must outlive the call).
// Only the launch can fail; the outcome reads like the tool's.
ToolResult open_document_form(const std::string& target) {
    ToolResult result;
    if (auto opened = open_with_default_handler(target); !opened) {
        result.exit_status = 1;
        result.err = opened.error();
    } else {
        result.exit_status = 0;
    }
    return result;
}

// The desktop opener only opens one URL or one path; other macOS forms such as "-R file" or
// "-a App --args ..." have no honest equivalent here.
core::Status check_open_args(const std::vector<std::string>& args) {
    if (is_open_app_form(args)) return {};
    if (args.size() == 1 && !args[0].empty() && args[0][0] != '-') return {};
    return core::fail("此系统上的 open 只能打开单个网址或文件，无法完成该操作。");
}

std::vector<std::string> build_env(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> out;
    auto overridden = [&](std::string_view kv) {
        auto eq = kv.find('=');
        std::string_view name = kv.substr(0, eq);
        return std::any_of(extra.begin(), extra.end(), [&](const auto& e) { return e.first == name; });
    };
    for (char** e = environ; e && *e; ++e) {
        if (!overridden(*e)) out.emplace_back(*e);
    }
    for (size_t i = 0; i < extra.size(); ++i) {
        // A name given twice: the last value counts.
        bool later = std::any_of(extra.begin() + static_cast<std::ptrdiff_t>(i) + 1, extra.end(),
                                 [&](const auto& e) { return e.first == extra[i].first; });
        if (!later) out.push_back(extra[i].first + "=" + extra[i].second);
    }
    return out;
}

std::vector<char*> c_array(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

std::string start_error(const fs::path& program, int err) {
    return "无法运行 " + program.filename().string() + "：" + std::strerror(err);
}

// The program a path stands for: the paths of the known macOS tools go through the tool table
// (so Debian's unrelated programs of the same name are never started); anything else must be absolute.
core::Result<fs::path> resolve_program(const fs::path& program, const std::vector<std::string>& args) {
    if (const ToolEntry* t = find_tool(program.string()); t && program.is_absolute()) {
        auto path = tool_path(t->name);
        if (!path) return path;
        if (std::string(t->name) == "open" && path.value() == t->linux_path) {
            auto ok = check_open_args(args);
            if (!ok) return core::fail(ok.error());
        }
        return path;
    }
    if (!program.is_absolute()) return core::fail("无法运行 " + program.string() + "：程序路径必须是绝对路径。");
    return program;
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

bool make_pipe(Fd& read_end, Fd& write_end) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    read_end.reset(p[0]);
    write_end.reset(p[1]);
    return true;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is there now; closes the descriptor at end of file or on an error.
void read_available(Fd& fd, std::string& into) {
    char buf[65536];
    while (fd.open()) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) fd.reset();
            return;
        }
    }
}

// Writes to the child's stdin without letting a closed pipe raise SIGPIPE in this process.
// Returns false when the child no longer reads (the pipe is then closed).
bool write_some(Fd& fd, const std::string& data, size_t& offset) {
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    bool ok = true;
    while (offset < data.size()) {
        ssize_t n = ::write(fd.get(), data.data() + offset, data.size() - offset);
        if (n > 0) {
            offset += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n < 0 && errno == EPIPE) {
                if (!was_pending) {
                    timespec zero{};
                    sigtimedwait(&pipe_set, nullptr, &zero);
                }
                ok = false;
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                ok = false;
            }
            break;
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (!ok || offset >= data.size()) fd.reset();
    return ok;
}

void decode_status(int st, ToolResult& r) {
    if (WIFEXITED(st)) {
        r.exit_status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        r.exit_status = -1;
        r.signal = WTERMSIG(st);
    }
}

core::Result<ToolResult> run_process(const fs::path& program, const std::vector<std::string>& args,
                                     const ToolOptions& options) {
    std::vector<std::string> argv_s{program.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = build_env(options.env);
    auto argv = c_array(argv_s);
    auto envp = c_array(env_s);

    Fd out_r, out_w, err_r, err_w, in_r, in_w;
    if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) ||
        (options.stdin_data && !make_pipe(in_r, in_w)))
        return core::fail(start_error(program, errno));

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (options.stdin_data) posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::string cwd = options.cwd ? options.cwd->string() : std::string();
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Its own process group, so the time limit also reaches what the tool started.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    out_w.reset();
    err_w.reset();
    in_r.reset();
    if (rc != 0) return core::fail(start_error(program, rc));

    set_nonblocking(out_r.get());
    set_nonblocking(err_r.get());
    if (in_w.open()) set_nonblocking(in_w.get());
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));  // wakes the loop at exit; without it the loop polls in short steps

    ToolResult result;
    size_t stdin_offset = 0;
    const auto deadline = Clock::now() + options.timeout;
    std::optional<Clock::time_point> kill_at;
    bool killed = false;
    int status = 0;

    for (;;) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR)) {
            // Gone: take what it wrote before it ended. Anything it left running that still holds
            // the pipes is not waited for.
            read_available(out_r, result.out);
            read_available(err_r, result.err);
            if (w == pid) decode_status(status, result);
            break;
        }

        auto now = Clock::now();
        if (!result.timed_out && now >= deadline) {
            result.timed_out = true;
            ::kill(-pid, SIGTERM);
            kill_at = now + std::chrono::seconds(2);
        }
        if (kill_at && !killed && now >= *kill_at) {
            ::kill(-pid, SIGKILL);
            killed = true;
        }

        std::array<pollfd, 4> fds{};
        nfds_t n = 0;
        auto add = [&](const Fd& fd, short events) {
            if (fd.open()) fds[n++] = pollfd{fd.get(), events, 0};
        };
        add(out_r, POLLIN);
        add(err_r, POLLIN);
        add(in_w, POLLOUT);
        add(pidfd, POLLIN);

        auto wake = result.timed_out ? (killed ? now + std::chrono::milliseconds(100) : *kill_at) : deadline;
        auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
        if (!pidfd.open()) wait_ms = std::min<long long>(wait_ms, 10);
        wait_ms = std::clamp<long long>(wait_ms, 0, 1000);
        int pr = ::poll(fds.data(), n, static_cast<int>(wait_ms));
        if (pr <= 0) continue;

        for (nfds_t i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            int fd = fds[i].fd;
            if (fd == out_r.get()) read_available(out_r, result.out);
            else if (fd == err_r.get()) read_available(err_r, result.err);
            else if (fd == in_w.get()) {
                if (fds[i].revents & (POLLERR | POLLHUP)) in_w.reset();
                else write_some(in_w, *options.stdin_data, stdin_offset);
            }
        }
        // Stdin with nothing to send is closed right away so the tool sees its end.
        if (in_w.open() && stdin_offset >= options.stdin_data->size()) in_w.reset();
    }
    return result;
}

}  // namespace

core::Result<fs::path> tool_path(const std::string& tool) {
    const ToolEntry* t = find_tool(tool);
    std::string name = t ? t->name : fs::path(tool).filename().string();
    if (!t) return core::fail(unavailable_text(name));

    // Test mode only: scripted fakes in MORVEL_TEST_TOOLS come first.
    if (core::test_mode()) {
        const char* dir = std::getenv("MORVEL_TEST_TOOLS");
        if (dir && *dir) {
            fs::path fake = fs::path(dir) / t->name;
            if (is_executable_file(fake)) return fake;
        }
    }
    if (t->linux_path && is_executable_file(t->linux_path)) return fs::path(t->linux_path);
    return core::fail(unavailable_text(t->name));
}

core::Result<ToolResult> run_tool(const std::string& tool, const std::vector<std::string>& args,
                                  const ToolOptions& options) {
    auto path = tool_path(tool);
    if (!path) return core::fail(path.error());
    const ToolEntry* t = find_tool(tool);
    if (std::string(t->name) == "open" && path.value() == t->linux_path) {
        auto ok = check_open_args(args);
        if (!ok) return core::fail(ok.error());
        if (is_open_app_form(args)) return open_app_form(args[1]);
        return open_document_form(args[0]);
    }
    return run_process(path.value(), args, options);
}

core::Result<ToolResult> run_program(const fs::path& program, const std::vector<std::string>& args,
                                     const ToolOptions& options) {
    auto path = resolve_program(program, args);
    if (!path) return core::fail(path.error());
    if (const ToolEntry* t = find_tool(program.string());
        t && std::string(t->name) == "open" && path.value() == t->linux_path)
        return is_open_app_form(args) ? open_app_form(args[1]) : open_document_form(args[0]);
    return run_process(path.value(), args, options);
}

core::Result<int> spawn_detached(const fs::path& program, const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& env) {
    auto path = resolve_program(program, args);
    if (!path) return core::fail(path.error());

    // Everything the children need is built before fork: after it only async-signal-safe calls.
    std::vector<std::string> argv_s{path.value().string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = build_env(env);
    auto argv = c_array(argv_s);
    auto envp = c_array(env_s);
    const std::string exe = path.value().string();

    Fd pid_r, pid_w, err_r, err_w;
    if (!make_pipe(pid_r, pid_w) || !make_pipe(err_r, err_w)) return core::fail(start_error(path.value(), errno));

    pid_t middle = ::fork();
    if (middle < 0) return core::fail(start_error(path.value(), errno));
    if (middle == 0) {
        // The middle child: a new session, one more fork, report the grandchild's pid, leave.
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            int devnull = ::open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                ::dup2(devnull, 0);
                ::dup2(devnull, 1);
                ::dup2(devnull, 2);
            }
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            const int keep = err_w.get();  // close-on-exec: closes itself when exec succeeds
            if (keep > 3) ::close_range(3, static_cast<unsigned>(keep - 1), 0);
            ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0);
            ::execve(exe.c_str(), argv.data(), envp.data());
            int e = errno;
            [[maybe_unused]] auto n = ::write(keep, &e, sizeof e);
            ::_exit(127);
        }
        int report[2] = {static_cast<int>(grandchild), grandchild < 0 ? errno : 0};
        [[maybe_unused]] auto n = ::write(pid_w.get(), report, sizeof report);
        ::_exit(0);
    }

    pid_w.reset();
    err_w.reset();
    int st = 0;
    while (::waitpid(middle, &st, 0) < 0 && errno == EINTR) {
    }
    int report[2] = {-1, 0};
    ssize_t got = ::read(pid_r.get(), report, sizeof report);
    if (got != static_cast<ssize_t>(sizeof report)) return core::fail(start_error(path.value(), ECHILD));
    if (report[0] < 0) return core::fail(start_error(path.value(), report[1]));
    // End of file: exec succeeded. An errno: it failed and the grandchild has exited.
    int exec_err = 0;
    ssize_t e;
    do {
        e = ::read(err_r.get(), &exec_err, sizeof exec_err);
    } while (e < 0 && errno == EINTR);
    if (e == static_cast<ssize_t>(sizeof exec_err)) return core::fail(start_error(path.value(), exec_err));
    return static_cast<int>(report[0]);
}

core::Status open_with_system(const std::string& target) {
    auto result = run_tool("open", {target});
    if (!result) return core::fail(result.error());
    if (!result->success()) {
        std::string text = result->err.empty() ? "无法打开：" + target : result->err;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return core::fail(text);
    }
    return {};
}

}  // namespace platform
