#include "test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

void sleep_ms(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/morvel-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make everything writable again first, so tests that remove permissions still clean up.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value) setenv(name_.c_str(), value->c_str(), 1);
    else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
}

static std::vector<std::string> build_env(const std::map<std::string, std::optional<std::string>>& extra) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : extra) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> out;
    for (auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

Child::Child(std::vector<std::string> argv, Options opts) {
    if (argv.empty()) throw std::invalid_argument("empty argv");
    auto envs = build_env(opts.env);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::string out = (io_.path() / "stdout").string(), err = (io_.path() / "stderr").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &all);
    if (opts.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&at, 0);
    }
    posix_spawnattr_setflags(&at, flags);
    int rc = posix_spawnp(&pid_, cargv[0], &fa, &at, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

Child::~Child() { terminate(); }

static int decode_status(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

bool Child::running() {
    if (status_ || pid_ <= 0) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = decode_status(st);
        return false;
    }
    return r == 0;
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    wait_until([&] { return !running(); }, limit, std::chrono::milliseconds(5));
    return status_;
}

void Child::release() { pid_ = -1; }

void Child::terminate() {
    if (pid_ <= 0 || !running()) return;
    ::kill(pid_, SIGTERM);
    if (!wait(std::chrono::seconds(3))) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(5));
    }
}

std::string Child::out() const { return read_file(io_.path() / "stdout"); }
std::string Child::err() const { return read_file(io_.path() / "stderr"); }

namespace {
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;
}  // namespace

void give_to_nobody(const fs::path& p) {
    if (::geteuid() != 0) return;
    (void)::lchown(p.c_str(), kNobody, kNoGroup);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(p, ec))) return;
    for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        (void)::lchown(it->path().c_str(), kNobody, kNoGroup);
    }
}

std::optional<std::string> run_as_nobody(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(fds[0]);
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0))
            ::_exit(2);
        const std::string out = body();
        std::size_t done = 0;
        while (done < out.size()) {
            ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) ::_exit(3);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

RunResult run(std::vector<std::string> argv, Child::Options opts, std::chrono::milliseconds limit) {
    Child c(std::move(argv), std::move(opts));
    RunResult r;
    auto st = c.wait(limit);
    if (!st) {
        c.terminate();
        r.status = -1;
    } else {
        r.status = *st;
    }
    r.out = c.out();
    r.err = c.err();
    return r;
}

int free_port(const std::string& host) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind a free port on " + host);
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

bool wait_for_port(int port, std::chrono::milliseconds limit, const std::string& host) {
    return wait_until(
        [&] {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, host.c_str(), &a.sin_addr);
            bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            return ok;
        },
        limit);
}

// The first line a child writes to the read end `fd` of a pipe (without its newline), or nothing
// when none comes within `limit`. Closes fd.
static std::optional<std::string> read_first_line(int fd, std::chrono::seconds limit) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[256];
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got <= 0) break;
        text.append(buf, static_cast<size_t>(got));
    }
    ::close(fd);
    if (text.find('\n') == std::string::npos) return std::nullopt;
    return text.substr(0, text.find('\n'));
}

// One private session bus for the whole test process, as a desktop session gives its programs.
// Without a bus address GLib starts one through dbus-launch for every process that asks (GTK's
// accessibility bridge, the web view's processes), and each such start waits about 3 s. The bus
// lives as long as this process: GDBus ends a process whose shared session connection closes, so
// the bus must never go before the process does. A small shell holds it: it waits for the end of
// a pipe whose write end only this process keeps (close-on-exec, never closed), then ends the bus.
static const std::string& session_bus_address() {
    static const std::string address = [] {
        int life[2], addr[2];
        if (::pipe2(life, O_CLOEXEC) != 0 || ::pipe2(addr, O_CLOEXEC) != 0)
            throw std::runtime_error("cannot create pipes for the session bus");
        ::fcntl(life[0], F_SETFD, 0);  // the shell inherits these two ends
        ::fcntl(addr[1], F_SETFD, 0);
        const std::string script = "dbus-daemon --session --nofork --nopidfile --print-address=" +
                                   std::to_string(addr[1]) + " </dev/null & read -r _ <&" +
                                   std::to_string(life[0]) + "; kill $!";
        Child({"sh", "-c", script}).release();  // it must outlive the object, not end with it
        ::close(life[0]);
        ::close(addr[1]);
        auto line = read_first_line(addr[0], std::chrono::seconds(30));
        if (!line || line->empty()) throw std::runtime_error("the session bus did not start");
        return *line;
    }();
    return address;
}

static Child::Options on_display(const std::string& display) {
    Child::Options o;
    o.env["DISPLAY"] = display;
    return o;
}

XServer::XServer(bool window_manager, const std::string& geometry) {
    // The server picks a free display number itself and writes it to a pipe once it accepts
    // connections: no race with other tests starting servers at the same moment, and no
    // mistaking a stale socket file for a live server.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe for Xvfb");
    ::fcntl(fds[1], F_SETFD, 0);  // the server inherits the write end
    auto x = std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-noreset", "-screen",
                                                              "0", geometry, "-nolisten", "tcp", "-ac"});
    ::close(fds[1]);
    auto number = read_first_line(fds[0], std::chrono::seconds(30));
    if (number && x->running()) {
        display_ = ":" + *number;
        xvfb_ = std::move(x);
    }
    if (!xvfb_) throw std::runtime_error("cannot start Xvfb");
    // Programs on this display, the window manager among them, find the private session bus.
    const std::string& bus = session_bus_address();
    const char* current = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!current || bus != current) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    if (window_manager) {
        const Child::Options o = on_display(display_);
        wm_ = std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable"}, o);
        // A window mapped while the manager is still starting may never be managed (it stays
        // unmapped), so wait until the manager has published its state on the root window.
        bool managing = wait_until(
            [&] {
                if (!wm_->running()) return true;
                // The client list is the last thing it publishes before it starts handling events.
                auto r = run({"xprop", "-root", "_NET_CLIENT_LIST"}, o, std::chrono::seconds(10));
                return r.status == 0 && r.out.find("window id") != std::string::npos;
            },
            std::chrono::seconds(30), std::chrono::milliseconds(50));
        if (!managing || !wm_->running())
        {
            auto st = wm_->wait(std::chrono::milliseconds(0));
            throw std::runtime_error("the window manager did not start on " + display_ + " (status " +
                                     (st ? std::to_string(*st) : std::string("running")) + "): " + wm_->err() + wm_->out());
        }
        // The client list appears before the manager has taken on the windows already there and
        // entered its event loop: a window mapped in that gap is taken on at start-up and then
        // its map request is handled again (an iconic window comes up normal), or it is taken on
        // late. A probe window that the manager marks as managed shows it is past that.
        if (!wait_until([&] { return probe_managed(); }, std::chrono::seconds(30), std::chrono::milliseconds(0)))
            throw std::runtime_error("the window manager on " + display_ + " takes on no window: " + wm_->err());
    }
}

bool XServer::wait_managed(const std::string& window_id, std::chrono::milliseconds limit) const {
    return wait_until([&] {
        return run({"xprop", "-id", window_id, "WM_STATE"}, on_display(display_), std::chrono::seconds(10))
                   .out.find("window state") != std::string::npos;
    }, limit, std::chrono::milliseconds(20));
}

bool XServer::probe_managed() const {
    const fs::path program = binary_path("tests/fakes/x11window/x11window");
    if (!fs::exists(program))
        throw std::runtime_error("a test with a window manager runs " + program.string() + ", which is not built");
    std::string id;
    {
        Child probe({program.string(), "--window", "400x300"}, on_display(display_));
        if (!wait_until([&] { return probe.out().find('\n') != std::string::npos || !probe.running(); },
                        std::chrono::seconds(10)))
            return false;
        id = probe.out().substr(0, probe.out().find('\n'));
        if (id.empty()) return false;
        if (!wait_managed(id, std::chrono::seconds(5))) return false;
    }
    // The probe has ended: tests start once the manager has let its window go.
    return wait_until([&] {
        return run({"xprop", "-root", "_NET_CLIENT_LIST"}, on_display(display_), std::chrono::seconds(10))
                   .out.find(id) == std::string::npos;
    }, std::chrono::seconds(10), std::chrono::milliseconds(20));
}

XServer::~XServer() {
    wm_.reset();
    xvfb_.reset();
}

fs::path binary_path(const std::string& rel) { return fs::path(MORVEL_BINARY_DIR) / rel; }
fs::path source_path(const std::string& rel) { return fs::path(MORVEL_SOURCE_DIR) / rel; }

}  // namespace testsupport
