// Small helpers shared by the unit and integration tests: temporary folders, child processes
// that are always ended by their own pid, free loopback ports and a private X display.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

// A fresh folder below $TMPDIR, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

std::string read_file(const fs::path& p);

// `depth` arrays nested in each other around nothing: "[[...]]". The readers of JSON from outside
// take at most core::kJsonMaxDepth levels.
inline std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
void write_file(const fs::path& p, const std::string& bytes);

// Sets an environment variable for the life of the object and restores the old value.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A child process started from an argv list (never a shell). Its stdout and stderr go to
// files in a private folder so that tests can read them after it ends. The destructor
// ends the process (TERM, then KILL) by its pid and reaps it.
class Child {
public:
    struct Options {
        std::map<std::string, std::optional<std::string>> env;  // nullopt removes a variable
        std::optional<fs::path> cwd;
        bool new_process_group = true;
    };
    Child(std::vector<std::string> argv, Options opts);
    explicit Child(std::vector<std::string> argv) : Child(std::move(argv), Options{}) {}
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pid() const { return pid_; }
    bool running();
    // Waits for the exit; returns the exit status (128+signal when killed) or nullopt on time-out.
    std::optional<int> wait(std::chrono::milliseconds limit);
    void terminate();  // TERM, up to 3 s, then KILL; reaps
    // Lets the process live on by itself: the object no longer ends, waits for or reaps it.
    void release();
    std::string out() const;
    std::string err() const;

private:
    int pid_ = -1;
    std::optional<int> status_;
    TempDir io_;
};

// Runs a program to completion and returns {status, stdout, stderr}.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};
RunResult run(std::vector<std::string> argv, Child::Options opts = {},
              std::chrono::milliseconds limit = std::chrono::seconds(60));

// Runs `body` in a forked child under the user "nobody", so that permission bits hold as they do
// for a user (root reads through them), and returns what it returned; nothing when the child
// could not run. Whatever the child must reach is handed over first with give_to_nobody. When
// the tests do not run as root, the child keeps the current user.
std::optional<std::string> run_as_nobody(const std::function<std::string()>& body);
// Makes a file or a whole folder tree the user "nobody"'s own (no effect when not root).
void give_to_nobody(const fs::path& p);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port(const std::string& host = "127.0.0.1");
// Polls until something accepts connections on host:port or the limit passes.
bool wait_for_port(int port, std::chrono::milliseconds limit, const std::string& host = "127.0.0.1");
void sleep_ms(std::chrono::milliseconds d);
// Polls until pred() is true or the limit passes.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        sleep_ms(step);
    }
    return pred();
}

// A private Xvfb server (optionally with openbox as window manager) on a free display number.
// Like a desktop session it also gives the process a session bus: the first one sets
// DBUS_SESSION_BUS_ADDRESS to a private bus that lives as long as the test process.
class XServer {
public:
    explicit XServer(bool window_manager = false, const std::string& geometry = "1280x800x24");
    ~XServer();
    const std::string& display() const { return display_; }
    // Waits until the window manager has taken on the window (it marks it with WM_STATE).
    bool wait_managed(const std::string& window_id, std::chrono::milliseconds limit) const;

private:
    // Maps a window of the fake application and waits until the window manager has taken it on.
    bool probe_managed() const;

    std::string display_;
    std::unique_ptr<Child> xvfb_;
    std::unique_ptr<Child> wm_;
};

// Paths of built programs and source files.
fs::path binary_path(const std::string& rel);  // below the build folder
// The Python interpreter for reference readers in tests (found when the build was configured).
inline std::string python3() { return MORVEL_PYTHON3; }
fs::path source_path(const std::string& rel);  // below the source tree

}  // namespace testsupport
