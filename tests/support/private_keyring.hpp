// A real Secret Service for tests that never touches the machine's own keyring: the test runs
// itself again inside a private D-Bus session (dbus-run-session with a configuration that
// activates nothing) with a throw-away home folder, and there starts gnome-keyring-daemon.
//
//   TEST(Suite, Name) {
//       if (!testsupport::inside_private_bus()) {
//           testsupport::TempDir root;
//           EXPECT_TRUE(testsupport::rerun_in_private_bus(root.path()));
//           ... checks of what the run left below root ...
//           return;
//       }
//       testsupport::PrivateKeyring keyring;
//       ASSERT_TRUE(keyring.wait_ready()) << keyring.log_text();
//       ... the test against the Secret Service ...
//   }
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace testsupport {

// True in the second run, the one inside the private bus.
bool inside_private_bus();

// Runs the current test again, alone, inside a private session bus. Its environment: HOME is
// root/home, XDG_DATA_HOME and XDG_CONFIG_HOME are below it, XDG_RUNTIME_DIR is root/run (owner
// only); no DISPLAY and no outside session bus. `env` adds to that (nullopt removes a variable).
// Succeeds when that run passed its one test within `limit`; else the failure holds its output.
::testing::AssertionResult rerun_in_private_bus(const std::filesystem::path& root,
                                                const std::map<std::string, std::optional<std::string>>& env = {},
                                                std::chrono::milliseconds limit = std::chrono::seconds(120));

// gnome-keyring-daemon with the secrets component on the current session bus, given an empty
// login password on its standard input (which creates and unlocks the login keyring). Its output
// goes to $XDG_RUNTIME_DIR/keyring.log. The destructor ends it by its pid (TERM, then KILL).
class PrivateKeyring {
public:
    PrivateKeyring();
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    // Waits until org.freedesktop.secrets is on the bus; false when it never came or the daemon ended.
    bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(15));
    bool running();
    int pid() const { return pid_; }
    std::string log_text() const;

private:
    int pid_ = -1;
    bool reaped_ = false;
    std::filesystem::path log_;
};

}  // namespace testsupport
