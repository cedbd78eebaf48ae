#include "platform/app_bundles.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/tools.hpp"

// Last: Xlib defines macros (Status, None, Bool) that would clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace platform {

namespace fs = std::filesystem;

namespace {

std::optional<int> pid_of(const std::string& name) {
    if (name.empty() || name.size() > 9 || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoi(name);
}

// The resolved path when it exists, else the path made absolute and normal.
std::string resolved(const fs::path& p) {
    std::error_code ec;
    fs::path canonical = fs::canonical(p, ec);
    if (!ec) return canonical.string();
    return fs::absolute(p, ec).lexically_normal().string();
}

// A program path with its folder resolved and its own name kept: a program that is a symbolic
// link stays the link, wherever the folders above it lead.
std::string program_key(const fs::path& program) {
    const fs::path normal = program.lexically_normal();
    return (fs::path(resolved(normal.parent_path())) / normal.filename()).string();
}

// The program a process was started as: the first word of its command line, against the
// process's working folder when relative. Nothing for kernel threads and unreadable processes.
std::optional<fs::path> started_program(const fs::path& proc_dir) {
    std::ifstream in(proc_dir / "cmdline", std::ios::binary);
    std::string argv0;
    std::getline(in, argv0, '\0');
    if (argv0.empty()) return std::nullopt;
    fs::path program(argv0);
    if (program.is_absolute()) return program;
    std::error_code ec;
    const fs::path cwd = fs::read_symlink(proc_dir / "cwd", ec);
    if (ec || !cwd.is_absolute()) return std::nullopt;
    return cwd / program;
}

bool ended(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    try {
        stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return true;  // the read fails (ESRCH) when the process ends between the open and the read
    }
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    return stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// Each live process of this user with its /proc folder; an error when /proc cannot be listed.
template <class Visit>
core::Status each_user_process(Visit visit) {
    const uid_t uid = ::getuid();
    std::error_code ec;
    fs::directory_iterator it("/proc", ec);
    if (ec) return core::fail("无法读取进程列表：" + ec.message());
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        auto pid = pid_of(it->path().filename().string());
        if (!pid) continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != uid) continue;
        if (ended(*pid)) continue;
        visit(*pid, it->path());
    }
    return {};
}

// Asks the window manager to activate the processes' top-level windows (_NET_ACTIVE_WINDOW
// from a pager-like source). Without a display or a window list this does nothing.
void bring_to_front(const std::vector<int>& pids) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return;
    const Window root = DefaultRootWindow(dpy);
    const Atom client_list = XInternAtom(dpy, "_NET_CLIENT_LIST", False);
    const Atom wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);
    const Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, rest = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, root, client_list, 0, 4096, False, XA_WINDOW, &type, &format, &count, &rest, &data) ==
            Success &&
        data && format == 32) {
        const auto* windows = reinterpret_cast<const Window*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            unsigned char* pid_data = nullptr;
            Atom pid_type = None;
            int pid_format = 0;
            unsigned long pid_count = 0, pid_rest = 0;
            if (XGetWindowProperty(dpy, windows[i], wm_pid, 0, 1, False, XA_CARDINAL, &pid_type, &pid_format,
                                   &pid_count, &pid_rest, &pid_data) == Success &&
                pid_data && pid_count == 1) {
                const long pid = *reinterpret_cast<const long*>(pid_data);
                if (std::find(pids.begin(), pids.end(), static_cast<int>(pid)) != pids.end()) {
                    XEvent ev{};
                    ev.xclient.type = ClientMessage;
                    ev.xclient.window = windows[i];
                    ev.xclient.message_type = active;
                    ev.xclient.format = 32;
                    ev.xclient.data.l[0] = 2;
                    ev.xclient.data.l[1] = CurrentTime;
                    XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
                }
            }
            if (pid_data) XFree(pid_data);
        }
    }
    if (data) XFree(data);
    XSync(dpy, False);
    XCloseDisplay(dpy);
}

}  // namespace

fs::path bundle_executable(const fs::path& bundle) {
    fs::path name = bundle.filename();
    if (name.empty()) name = bundle.parent_path().filename();  // "X.app/"
    return bundle / "Contents" / "MacOS" / name.stem();
}

core::Result<std::vector<int>> processes_started_as(const fs::path& program) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(program, ec);
    if (ec) return core::fail(ec.message());
    const std::string target = program_key(absolute);
    const fs::path name = absolute.lexically_normal().filename();
    std::vector<int> pids;
    auto walked = each_user_process([&](int pid, const fs::path& dir) {
        auto started = started_program(dir);
        // The name first: most processes differ there, and need no folder resolved.
        if (started && started->lexically_normal().filename() == name && program_key(*started) == target)
            pids.push_back(pid);
    });
    if (!walked) return core::fail(walked.error());
    std::sort(pids.begin(), pids.end());
    return pids;
}

BundleStatus open_app_bundle(const fs::path& bundle) {
    const fs::path executable = bundle_executable(bundle);
    auto running = processes_started_as(executable);
    if (!running) return BundleError{BundleFailure::NotStarted, running.error()};
    if (!running->empty()) {
        bring_to_front(*running);
        return std::nullopt;
    }
    auto started = spawn_detached(executable, {});
    if (!started) return BundleError{BundleFailure::Failed, started.error()};
    return std::nullopt;
}

BundleStatus quit_app_bundle(const fs::path& bundle) {
    auto running = processes_started_as(bundle_executable(bundle));
    if (!running) return BundleError{BundleFailure::NotStarted, running.error()};
    for (int pid : *running) {
        if (::kill(pid, SIGTERM) != 0 && errno != ESRCH)
            return BundleError{BundleFailure::Failed, std::string("TERM：") + std::strerror(errno)};
    }
    return std::nullopt;
}

}  // namespace platform
