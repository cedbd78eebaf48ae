// A test-mode data root, the fake relay with one user, and a recorder of host messages.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "account/operations.hpp"
#include "account/store.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "fake_relay.hpp"
#include "test_support.hpp"

namespace panelstest {

using core::Json;

struct Messages {
    std::mutex mutex;
    std::vector<Json> list;
    void add(const Json& message) {
        std::lock_guard lock(mutex);
        list.push_back(message);
    }
    std::vector<Json> all() {
        std::lock_guard lock(mutex);
        return list;
    }
    std::vector<std::string> types() {
        std::vector<std::string> out;
        for (const auto& m : all()) out.push_back(m.value("type", ""));
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex);
        list.clear();
    }
};

class RelayFixture : public ::testing::Test {
protected:
    RelayFixture() {
        relay.seed(Json::parse(R"({"users":[{"username":"alice","password":"secret123","email":"a@example.test",
            "display_name":"Alice","quota":6250000,"used_quota":0}]})"));
    }

    void sign_in() {
        auto locked = store->lock();
        auto in = account::account_login(*locked, client, relay.base_url(), "alice", "secret123");
        ASSERT_TRUE(in) << in.error();
    }

    testsupport::TempDir data;
    testsupport::ScopedEnv test_root{"MORVEL_TEST_APPDATA", data.path().string()};
    testsupport::ScopedEnv claude_root{"OSTREL_TEST_APPDATA", (data / "claude").string()};
    testsupport::FakeRelay relay{testsupport::FakeRelay::Options{"127.0.0.2"}};
    core::HttpClient client{core::HttpClientOptions{std::chrono::seconds(10)}};
    std::shared_ptr<account::AccountStore> store = std::make_shared<account::AccountStore>();
    Messages messages;

    // Records a host message. Background work a test starts (the balance refresh after a sign-in)
    // may still report after the test has ended; those reports are dropped once the fixture goes.
    std::function<core::Status(const Json&)> recorder() {
        return [this, keep = gate](const Json& m) -> core::Status {
            std::lock_guard lock(keep->mutex);
            if (keep->open) messages.add(m);  // `this` is alive while the gate is open
            return {};
        };
    }
    ~RelayFixture() override {
        // Background work a test started (the balance refresh after a sign-in or registration) ends
        // here, while the relay, the test root and its environment still exist: left running, it
        // could outlive them and the process's static objects.
        core::stop_runtime();
        std::lock_guard lock(gate->mutex);
        gate->open = false;
    }

private:
    struct Gate {
        std::mutex mutex;
        bool open = true;
    };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

}  // namespace panelstest
