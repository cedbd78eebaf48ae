// The keychain layer against a real Secret Service: a private D-Bus session (dbus-run-session
// with a configuration that activates nothing) and gnome-keyring-daemon started by the test with a
// throw-away home folder, so the machine's own keyring is never touched.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/keychain.hpp"
#include "test_support.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace platform;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr const char* kInsideBus = "MORVEL_KEYCHAIN_TEST_INSIDE_BUS";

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

// A process started with some bytes on its standard input (then closed), ended by its pid.
class DaemonWithInput {
public:
    DaemonWithInput(std::vector<std::string> argv, const std::string& input, const fs::path& log) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        int rc = posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[0]);
        if (rc == 0) {
            [[maybe_unused]] auto n = ::write(p[1], input.data(), input.size());
        }
        ::close(p[1]);
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    ~DaemonWithInput() {
        ::kill(pid_, SIGTERM);
        int st = 0;
        if (!testsupport::wait_until([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, 3s)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &st, 0);
        }
    }
    DaemonWithInput(const DaemonWithInput&) = delete;
    DaemonWithInput& operator=(const DaemonWithInput&) = delete;
    bool running() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

bool secrets_on_bus() {
    auto r = testsupport::run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                               "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                               "string:org.freedesktop.secrets"},
                              {}, 5s);
    return r.status == 0 && r.out.find("boolean true") != std::string::npos;
}

// Items the Secret Service holds for these attributes, as secret-tool lists them.
std::string stored_items(const std::string& service, const std::string& account) {
    auto r = testsupport::run({"secret-tool", "search", "--all", "service", service, "account", account}, {}, 10s);
    return r.out + r.err;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

template <class F>
std::chrono::milliseconds timed(F f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Read, write and delete of one item, timed together: for a keyring that cannot be used.
struct Attempt {
    std::optional<std::string> read;
    int write = 0, remove = 0;
    std::chrono::milliseconds took{};
};
Attempt try_all(const std::string& service, const std::string& account) {
    Attempt a;
    a.took = timed([&] {
        a.read = keychain_read(service, account);
        a.write = keychain_write(service, account, "changed");
        a.remove = keychain_delete(service, account);
    });
    return a;
}

TEST(KeychainSecretService, ReadWriteUpdateDelete) {
    if (!std::getenv(kInsideBus)) {
        // Run this same test again inside a private bus, with a private home and keyring.
        testsupport::TempDir root;
        fs::create_directories(root / "home/.local/share");
        fs::create_directories(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
        testsupport::write_file(root / "bus.conf", kBusConfig);
        testsupport::Child::Options o;
        o.env = {{kInsideBus, "1"},
                 {"HOME", (root / "home").string()},
                 {"XDG_DATA_HOME", (root / "home/.local/share").string()},
                 {"XDG_CONFIG_HOME", (root / "home/.config").string()},
                 {"XDG_RUNTIME_DIR", (root / "run").string()},
                 {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                 {"DISPLAY", std::nullopt}};
        auto self = fs::read_symlink("/proc/self/exe").string();
        auto r = testsupport::run({"dbus-run-session", "--config-file=" + (root / "bus.conf").string(), "--", self,
                                   "--gtest_filter=KeychainSecretService.ReadWriteUpdateDelete"},
                                  o, 120s);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("[  PASSED  ] 1 test")) << r.out;
        EXPECT_TRUE(fs::exists(root / "home/.local/share/keyrings/login.keyring")) << "the private keyring was used";
        return;
    }

    const fs::path log = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "keyring.log";
    // An empty line is the login password: the keyring is created and unlocked with it.
    std::optional<DaemonWithInput> keyring;
    keyring.emplace(std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                    "\n", log);
    ASSERT_TRUE(testsupport::wait_until([&] { return secrets_on_bus() || !keyring->running(); }, 15s, 100ms));
    ASSERT_TRUE(keyring->running()) << testsupport::read_file(log);

    const std::string service = "top.quenvar.morvelpro", account = "session-v3";
    EXPECT_EQ(keychain_read(service, account), std::nullopt);
    EXPECT_EQ(keychain_delete(service, account), kKeychainItemNotFound);

    const std::string json = R"({"loggedIn":true,"displayName":"测试用户","cookieHeader":"a=1; b=2"})";
    ASSERT_EQ(keychain_write(service, account, json), kKeychainOk) << testsupport::read_file(log);
    EXPECT_EQ(keychain_read(service, account), json);
    EXPECT_THAT(stored_items(service, account), HasSubstr("top.quenvar.morvelpro (session-v3)"));

    // Writing again replaces the data of the one item.
    ASSERT_EQ(keychain_write(service, account, "second"), kKeychainOk);
    EXPECT_EQ(keychain_read(service, account), "second");
    EXPECT_EQ(count(stored_items(service, account), "label = "), 1u);

    // Items are addressed by both attributes; empty data is kept as empty, not as missing.
    ASSERT_EQ(keychain_write(service, "other", "o"), kKeychainOk);
    ASSERT_EQ(keychain_write("top.quenvar.brisant", account, "b"), kKeychainOk);
    ASSERT_EQ(keychain_write(service, "empty", ""), kKeychainOk);
    EXPECT_EQ(keychain_read(service, account), "second");
    EXPECT_EQ(keychain_read(service, "other"), "o");
    EXPECT_EQ(keychain_read("top.quenvar.brisant", account), "b");
    EXPECT_EQ(keychain_read(service, "empty"), "");

    EXPECT_EQ(keychain_delete(service, account), kKeychainOk);
    EXPECT_EQ(keychain_read(service, account), std::nullopt);
    EXPECT_EQ(keychain_delete(service, account), kKeychainItemNotFound);
    EXPECT_EQ(keychain_read(service, "other"), "o");
    EXPECT_EQ(keychain_read("top.quenvar.brisant", account), "b");

    // A locked collection: nothing is read, the write is refused with a status, nothing waits forever.
    auto lock = testsupport::run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                  "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                                  "array:objpath:/org/freedesktop/secrets/collection/login"},
                                 {}, 10s);
    ASSERT_EQ(lock.status, 0) << lock.err;
    auto locked = try_all(service, "other");
    EXPECT_EQ(locked.read, std::nullopt);
    EXPECT_EQ(locked.write, kKeychainInteractionNotAllowed);
    EXPECT_EQ(locked.remove, kKeychainInteractionNotAllowed);
    EXPECT_LT(locked.took, 12s);

    // A service that stops answering: the call gives up after its time bound.
    ::kill(keyring->pid(), SIGSTOP);
    int hung_write = 0;
    auto hung_took = timed([&] { hung_write = keychain_write(service, "other", "changed"); });
    ::kill(keyring->pid(), SIGCONT);
    EXPECT_EQ(hung_write, kKeychainInteractionNotAllowed);
    EXPECT_GE(hung_took, 9s);
    EXPECT_LT(hung_took, 15s);

    // Once the daemon is gone, calls fail with a status (and no data) instead of hanging.
    keyring.reset();
    auto gone = try_all(service, "other");
    EXPECT_EQ(gone.read, std::nullopt);
    EXPECT_NE(gone.write, kKeychainOk);
    EXPECT_NE(gone.remove, kKeychainOk);
    EXPECT_LT(gone.took, 12s);
}

TEST(KeychainSecretService, NoReachableServiceFailsQuickly) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-such-bus").string());
    auto r = try_all("top.quenvar.morvelpro", "session-v3");
    EXPECT_EQ(r.read, std::nullopt);
    EXPECT_EQ(r.write, kKeychainInteractionNotAllowed);
    EXPECT_EQ(r.remove, kKeychainInteractionNotAllowed);
    EXPECT_LT(r.took, 5s);
}

}  // namespace
