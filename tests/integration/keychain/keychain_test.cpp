// The keychain layer against a real Secret Service: a private D-Bus session (dbus-run-session
// with a configuration that activates nothing) and gnome-keyring-daemon started by the test with a
// throw-away home folder, so the machine's own keyring is never touched.
#include <signal.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/keychain_items.hpp"
#include "fake_secret_service.hpp"
#include "platform/keychain.hpp"
#include "private_keyring.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace platform;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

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
    int read_status = 0, write = 0, remove = 0;
    std::chrono::milliseconds took{};
};
Attempt try_all(const std::string& service, const std::string& account) {
    Attempt a;
    a.took = timed([&] {
        a.read = keychain_read(service, account);
        a.read_status = keychain_read_status(service, account).status;
        a.write = keychain_write(service, account, "changed");
        a.remove = keychain_delete(service, account);
    });
    return a;
}

TEST(KeychainSecretService, ReadWriteUpdateDelete) {
    if (!testsupport::inside_private_bus()) {
        // Run this same test again inside a private bus, with a private home and keyring.
        testsupport::TempDir root;
        EXPECT_TRUE(testsupport::rerun_in_private_bus(root.path()));
        EXPECT_TRUE(fs::exists(root / "home/.local/share/keyrings/login.keyring")) << "the private keyring was used";
        return;
    }

    std::optional<testsupport::PrivateKeyring> keyring;
    keyring.emplace();
    ASSERT_TRUE(keyring->wait_ready()) << keyring->log_text();

    const std::string service = "top.quenvar.morvelpro", account = "session-v3";
    EXPECT_EQ(keychain_read(service, account), std::nullopt);
    EXPECT_EQ(keychain_read_status(service, account).status, kKeychainItemNotFound);
    EXPECT_EQ(keychain_delete(service, account), kKeychainItemNotFound);

    const std::string json = R"({"loggedIn":true,"displayName":"测试用户","cookieHeader":"a=1; b=2"})";
    ASSERT_EQ(keychain_write(service, account, json), kKeychainOk) << keyring->log_text();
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
    KeychainRead empty = keychain_read_status(service, "empty");
    EXPECT_EQ(empty.status, kKeychainOk);
    EXPECT_EQ(empty.data, "");
    EXPECT_EQ(keychain_read_status(service, "other").data, "o");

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
    // The stored item is reported as unreadable, not as missing; an item that was never stored
    // is still missing.
    auto locked = try_all(service, "other");
    EXPECT_EQ(locked.read, std::nullopt);
    EXPECT_EQ(locked.read_status, kKeychainInteractionNotAllowed);
    EXPECT_EQ(keychain_read_status(service, "never-stored").status, kKeychainItemNotFound);
    EXPECT_EQ(locked.write, kKeychainInteractionNotAllowed);
    EXPECT_EQ(locked.remove, kKeychainInteractionNotAllowed);
    EXPECT_LT(locked.took, 12s);

    // A service that stops answering: the call gives up after its time bound (shortened here
    // from the program's two minutes).
    set_keychain_answer_limit_for_tests(3s);
    ::kill(keyring->pid(), SIGSTOP);
    int hung_write = 0;
    auto hung_took = timed([&] { hung_write = keychain_write(service, "other", "changed"); });
    ::kill(keyring->pid(), SIGCONT);
    set_keychain_answer_limit_for_tests(0ms);
    EXPECT_EQ(hung_write, kKeychainNoAnswer);
    EXPECT_GE(hung_took, 3s);
    EXPECT_LT(hung_took, 8s);

    // Once the daemon is gone, calls fail with a status (and no data) instead of hanging.
    keyring.reset();
    auto gone = try_all(service, "other");
    EXPECT_EQ(gone.read, std::nullopt);
    EXPECT_EQ(gone.read_status, kKeychainInteractionNotAllowed);
    EXPECT_NE(gone.write, kKeychainOk);
    EXPECT_NE(gone.remove, kKeychainOk);
    EXPECT_LT(gone.took, 12s);
}

// A write that waits on an unlock prompt nobody answers (the prompt never completes, not even
// once dismissed): it ends after the answer limit with its own status and text; calls beside it
// are not held up; and when the program gives up on the keychain, a write still waiting ends at
// once, as does every later call.
TEST(KeychainSecretService, APromptThatNeverCompletesHoldsNobody) {
    if (!testsupport::inside_private_bus()) {
        testsupport::TempDir root;
        EXPECT_TRUE(testsupport::rerun_in_private_bus(root.path(), {{"MORVEL_TEST_APPDATA", std::nullopt}}));
        return;
    }
    fakesecrets::FakeSecretService secrets;
    ASSERT_TRUE(secrets.wait_ready());
    const std::string service = "top.quenvar.brisant", account = "token-vault-v2";
    EXPECT_EQ(keychain_read_status(service, account).status, kKeychainItemNotFound) << secrets.calls();
    EXPECT_EQ(keychain_delete(service, account), kKeychainItemNotFound) << secrets.calls();

    set_keychain_answer_limit_for_tests(2s);
    account::KeychainOutcome limited;
    auto took = timed([&] { limited = account::write_codex_keychain(account, "{}"); });
    set_keychain_answer_limit_for_tests(0ms);
    EXPECT_EQ(limited.status, kKeychainNoAnswer) << secrets.calls();
    EXPECT_EQ(limited.error, account::kKeychainNoAnswerText);
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 6s);
    EXPECT_GE(secrets.prompts(), 1) << secrets.calls();
    // The prompt given up on is dismissed where it runs.
    EXPECT_TRUE(testsupport::wait_until([&] { return secrets.dismissals() >= 1; }, 5s)) << secrets.calls();

    // With the program's own limit: a write waits at its prompt ...
    const int prompts_before = secrets.prompts();
    std::atomic<int> pending{1};
    std::chrono::steady_clock::time_point ended;
    std::thread writer([&] {
        pending = keychain_write(service, "settings-password-v2", "secret");
        ended = std::chrono::steady_clock::now();
    });
    ASSERT_TRUE(testsupport::wait_until([&] { return secrets.prompts() > prompts_before; }, 10s)) << secrets.calls();
    // ... while a read beside it answers at once ...
    auto read = account::read_codex_keychain_status(account);
    EXPECT_EQ(read.kind(), core::ErrorKind::NotFound) << read.error();
    EXPECT_EQ(pending.load(), 1);
    // ... until the program quits: it ends now, and later calls do not ask the service at all.
    const auto given_up = std::chrono::steady_clock::now();
    keychain_give_up();
    writer.join();
    EXPECT_EQ(pending.load(), kKeychainNoAnswer);
    EXPECT_LT(ended - given_up, 1s);
    const std::string calls_before = secrets.calls();
    auto after = timed([&] {
        EXPECT_EQ(keychain_read_status(service, account).status, kKeychainNoAnswer);
        EXPECT_EQ(keychain_write(service, account, "x"), kKeychainNoAnswer);
    });
    EXPECT_LT(after, 1s);
    EXPECT_EQ(secrets.calls(), calls_before);
    auto session = account::write_session_item("{}");
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), account::kKeychainNoAnswerText);
}

TEST(KeychainSecretService, NoReachableServiceFailsQuickly) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-such-bus").string());
    auto r = try_all("top.quenvar.morvelpro", "session-v3");
    EXPECT_EQ(r.read, std::nullopt);
    EXPECT_EQ(r.read_status, kKeychainInteractionNotAllowed);
    EXPECT_EQ(r.write, kKeychainInteractionNotAllowed);
    EXPECT_EQ(r.remove, kKeychainInteractionNotAllowed);
    EXPECT_LT(r.took, 5s);
}

}  // namespace
