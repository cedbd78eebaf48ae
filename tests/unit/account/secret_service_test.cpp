// Outside test mode the session record lives in the Secret Service. The test runs itself again
// inside a private D-Bus session with its own gnome-keyring and a throw-away home folder, so the
// machine's keyring is never touched: a sign-in against the fake relay stores the record, and a
// fresh load (what the next start does) gets the same session back.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <signal.h>

#include "account/keychain_items.hpp"
#include "relay_fixture.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kInside = "MORVEL_ACCOUNT_TEST_INSIDE_BUS";

// A session bus that knows only what is started in it.
constexpr const char* kBus = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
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

// gnome-keyring-daemon reading an empty login password from its standard input, which creates
// and unlocks the login keyring; ended by its pid.
struct Keyring {
    pid_t pid = -1;
    explicit Keyring(const fs::path& log) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        char* argv[] = {const_cast<char*>("gnome-keyring-daemon"), const_cast<char*>("--foreground"),
                        const_cast<char*>("--unlock"), const_cast<char*>("--components=secrets"), nullptr};
        int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        if (rc == 0 && ::write(in[1], "\n", 1) != 1) rc = -1;
        ::close(in[1]);
        if (rc != 0) throw std::runtime_error("cannot start gnome-keyring-daemon");
    }
    ~Keyring() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

bool keyring_ready() {
    auto r = testsupport::run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                               "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                               "string:org.freedesktop.secrets"},
                              {}, 5s);
    return r.out.find("boolean true") != std::string::npos;
}

TEST(SessionInSecretService, SurvivesARestart) {
    if (!std::getenv(kInside)) {
        testsupport::TempDir root;
        fs::create_directories(root / "home/.local/share");
        fs::create_directories(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
        testsupport::write_file(root / "bus.conf", kBus);
        testsupport::Child::Options o;
        o.env = {{kInside, "1"},
                 {"MORVEL_TEST_APPDATA", std::nullopt},
                 {"OSTREL_TEST_APPDATA", std::nullopt},
                 {"HOME", (root / "home").string()},
                 {"XDG_DATA_HOME", (root / "home/.local/share").string()},
                 {"XDG_RUNTIME_DIR", (root / "run").string()},
                 {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                 {"DISPLAY", std::nullopt}};
        auto self = fs::read_symlink("/proc/self/exe").string();
        auto r = testsupport::run({"dbus-run-session", "--config-file=" + (root / "bus.conf").string(), "--", self,
                                   "--gtest_filter=SessionInSecretService.SurvivesARestart"},
                                  o, 120s);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_THAT(r.out, ::testing::HasSubstr("[  PASSED  ] 1 test")) << r.out;
        // Nothing fell back to a plain file in the home folder.
        EXPECT_FALSE(fs::exists(root / "home/Library/Application Support/top.quenvar.morvelpro/account"));
        return;
    }

    ASSERT_FALSE(account::session_test_file());
    Keyring keyring(fs::path(std::getenv("XDG_RUNTIME_DIR")) / "keyring.log");
    ASSERT_TRUE(testsupport::wait_until(keyring_ready, 15s, 100ms));

    testsupport::FakeRelay relay;
    relay.seed(core::Json::parse(R"({"users":[{"username":"alice","password":"secret123","quota":500000}]})"));
    core::HttpClient client;
    account::AccountState state;
    ASSERT_TRUE(account::account_login(state, client, relay.base_url(), "alice", "secret123"));
    ASSERT_TRUE(account::refresh_balance(state, client));

    auto item = testsupport::run({"secret-tool", "lookup", "service", "top.quenvar.morvelpro", "account", "session-v3"},
                                 {}, 10s);
    EXPECT_EQ(item.out, account::account_state_json(state));

    auto loaded = account::load_account_session();
    loaded.last_refresh_ms = state.last_refresh_ms;
    EXPECT_EQ(loaded, state);
    EXPECT_TRUE(loaded.logged_in);
    EXPECT_EQ(loaded.balance_text, "$1");
}

}  // namespace
