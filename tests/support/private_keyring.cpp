/*
 * Lets a test run against a real gnome-keyring-daemon on a throwaway session bus.
 * rerun_in_private_bus re-executes the current test binary under dbus-run-session with a minimal
 * bus configuration and a private HOME and XDG tree, filtered to the current test. It marks that
 * run with an environment variable, which inside_private_bus checks. Inside, PrivateKeyring spawns
 * the daemon with its output logged under XDG_RUNTIME_DIR, and wait_ready polls the bus for the
 * secrets name.
 */
#include "private_keyring.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "test_support.hpp"

// Handed to posix_spawnp so the daemon inherits this process's environment, including the private
// bus address.
extern char** environ;

namespace testsupport {

namespace {

using namespace std::chrono_literals;

constexpr const char* kInsideBus = "MORVEL_TEST_INSIDE_PRIVATE_BUS";

// A session bus that only knows the services started in it (no activation of anything).
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Asks the bus daemon through dbus-send whether anyone owns org.freedesktop.secrets; true only on
// exit status 0 with "boolean true" in the reply.
bool secrets_on_bus() {
    auto r = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                  "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                 {}, 5s);
    return r.status == 0 && r.out.find("boolean true") != std::string::npos;
}

}  // namespace

bool inside_private_bus() { return std::getenv(kInsideBus) != nullptr; }

::testing::AssertionResult rerun_in_private_bus(const fs::path& root,
                                                const std::map<std::string, std::optional<std::string>>& env,
                                                std::chrono::milliseconds limit) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // current_test_info is null when no test is running.
    if (!info) return ::testing::AssertionFailure() << "rerun_in_private_bus is called outside a test";
    // "Suite.Name" as the gtest filter reruns only this test.
    const std::string test = std::string(info->test_suite_name()) + "." + info->name();

    fs::create_directories(root / "home/.local/share");
    fs::create_directories(root / "run");
    // Owner-only access (0700), as a runtime directory is expected to have.
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    write_file(root / "bus.conf", kBusConfig);
    Child::Options o;
    o.env = {{kInsideBus, "1"},
             {"HOME", (root / "home").string()},
             {"XDG_DATA_HOME", (root / "home/.local/share").string()},
             {"XDG_CONFIG_HOME", (root / "home/.config").string()},
             {"XDG_RUNTIME_DIR", (root / "run").string()},
             {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
             {"DISPLAY", std::nullopt}};
    // Caller entries override these defaults, and a nullopt value removes the variable.
    for (const auto& [name, value] : env) o.env[name] = value;
    const auto self = fs::read_symlink("/proc/self/exe").string();
    auto r = run({"dbus-run-session", "--config-file=" + (root / "bus.conf").string(), "--", self,
                  "--gtest_filter=" + test},
                 o, limit);
    // Requires exit status 0 and the gtest summary for exactly one passed test, so a filter
    // matching nothing counts as failure.
    if (r.status != 0 || r.out.find("[  PASSED  ] 1 test") == std::string::npos)
        return ::testing::AssertionFailure() << "the run inside the private bus ended with " << r.status << "\n"
                                             << r.out << r.err;
    return ::testing::AssertionSuccess();
}

PrivateKeyring::PrivateKeyring() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime) throw std::runtime_error("PrivateKeyring needs XDG_RUNTIME_DIR (run it inside the private bus)");
    log_ = fs::path(runtime) / "keyring.log";
    int in[2];
    // O_CLOEXEC keeps both pipe ends out of the daemon; dup2 onto fd 0 gives it a descriptor
    // without that flag.
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    char* argv[] = {const_cast<char*>("gnome-keyring-daemon"), const_cast<char*>("--foreground"),
                    const_cast<char*>("--unlock"), const_cast<char*>("--components=secrets"), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    if (rc == 0) {
        pid_ = pid;
        // An empty line is the login password.
        if (::write(in[1], "\n", 1) != 1) rc = -1;
    }
    ::close(in[1]);
    if (rc != 0) {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        throw std::runtime_error("cannot start gnome-keyring-daemon");
    }
}

PrivateKeyring::~PrivateKeyring() {
    // Once running() has reaped the daemon, its pid may belong to another process, so no signal is
    // sent.
    if (reaped_) return;
    ::kill(pid_, SIGTERM);
    if (!wait_until([&] { return !running(); }, 3s)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool PrivateKeyring::running() {
    // WNOHANG reaps without blocking; reaped_ latches so waitpid is never called again on that
    // pid.
    if (!reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

bool PrivateKeyring::wait_ready(std::chrono::milliseconds limit) {
    // Stops early if the daemon exits; the final running() makes a daemon that died while being
    // polled count as not ready.
    return wait_until([&] { return secrets_on_bus() || !running(); }, limit, 100ms) && running();
}

std::string PrivateKeyring::log_text() const { return read_file(log_); }

}  // namespace testsupport
