// A Claude module state in a test-mode data root (its home, Claude Desktop's folders and the
// keychain file all below it), the fake relay with one user and the six route groups, and a
// recorder of the page's messages.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "account/operations.hpp"
#include "account/store.hpp"
#include "claude/app_state.hpp"
#include "claude/config_backup.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "fake_relay.hpp"
#include "test_support.hpp"

namespace claudetest {

using core::Json;
namespace fs = std::filesystem;

// Members are set up in declaration order, so the temp root and both environment variables exist
// before the constructor body creates the app state under data/claude.
class ClaudeFixture : public ::testing::Test {
protected:
    ClaudeFixture() {
        auto created = claude::create_claude_app_state(data / "claude", store);
        EXPECT_TRUE(created) << (created ? "" : created.error());
        state = *created;
        // The recorder appends every message the page would get. The mutex guards sent, because
        // messages() copies it while an operation may be emitting.
        app.emit = [this](const Json& m) -> core::Status {
            std::lock_guard lock(mutex);
            sent.push_back(m);
            return {};
        };
    }
    // The runtime is stopped here, before the members are destroyed, so running work ends before
    // the relay, store and temp folder go.
    ~ClaudeFixture() override { core::stop_runtime(); }

    // The user, the six groups (and one more), and each group's models.
    void seed_relay(const Json& models = Json::parse(R"({"*":["claude-sonnet-4"]})"), const Json& tokens = Json::array()) {
        Json seed = Json::parse(R"({"users":[{"username":"alice","password":"secret123"}],
            "groups":{"default":{},"N丨Claude":{},"N丨Claude-2":{},"N丨Claude-3":{},"N丨Claude-4":{},
                      "N丨Claude-VOSK-1":{},"N丨Claude-VOSK-2":{}}})");
        // Models are keyed by group. The "*" list serves any group without its own entry, as the
        // import test shows with HAIKU.
        seed["models"] = models;
        seed["tokens"] = tokens;
        relay.seed(seed);
    }

    void sign_in(const std::string& base_suffix = "") {
        auto locked = store->lock();
        // base_suffix lets a test sign in with extra text after the relay URL.
        auto in = account::account_login(*locked, client, relay.base_url() + base_suffix, "alice", "secret123");
        ASSERT_TRUE(in) << in.error();
        // Clearing the log means calls() lists only the requests made after sign-in.
        relay.clear_requests();
    }

    std::vector<Json> messages() {
        std::lock_guard lock(mutex);
        return sent;
    }
    // Takes one member from each message of a type. Strings are kept as they are; other values are
    // dumped as JSON text, so 6 becomes "6" and true becomes "true".
    std::vector<std::string> of_type(const std::string& type, const std::string& member) {
        std::vector<std::string> out;
        for (const auto& m : messages())
            if (m.value("type", "") == type) out.push_back(m[member].is_string() ? m[member].get<std::string>() : m[member].dump());
        return out;
    }
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        for (const auto& r : relay.requests()) out.push_back(r.method + " " + r.path);
        return out;
    }

    fs::path library() const { return state->config_library_dir; }
    // This is the same file the keychain-file test reads: test-tokens-native-v1.json under the
    // claude root.
    fs::path keychain_file() const { return data / "claude" / "test-tokens-native-v1.json"; }

    testsupport::TempDir data;
    testsupport::ScopedEnv test_root{"MORVEL_TEST_APPDATA", data.path().string()};
    testsupport::ScopedEnv claude_root{"OSTREL_TEST_APPDATA", (data / "claude").string()};
    testsupport::FakeRelay relay{testsupport::FakeRelay::Options{"127.0.0.2"}};
    core::HttpClient client{core::HttpClientOptions{std::chrono::seconds(10)}};
    std::shared_ptr<account::AccountStore> store = std::make_shared<account::AccountStore>();
    std::shared_ptr<claude::AppState> state;
    claude::AppHandle app;
    std::mutex mutex;
    std::vector<Json> sent;
};

}  // namespace claudetest
