// A signed-out account in test mode (a fresh MORVEL_TEST_APPDATA) and the fake relay server with
// one seeded user, reached over real loopback HTTP.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/operations.hpp"
#include "account/request.hpp"
#include "account/state.hpp"
#include "account/store.hpp"
#include "core/http.hpp"
#include "fake_relay.hpp"
#include "test_support.hpp"

namespace accounttest {

using core::Json;
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kUser = "alice";
inline constexpr const char* kPassword = "secret123";

class RelayTest : public ::testing::Test {
protected:
    RelayTest() {
        relay.seed(Json::parse(R"({"users":[{"username":"alice","password":"secret123","email":"a@example.test",
            "display_name":"Alice","quota":6250000,"used_quota":61725}]})"));
    }

    // Signs alice in and forgets the requests made so far.
    void sign_in() {
        auto in = account::account_login(state, client, relay.base_url(), kUser, kPassword);
        ASSERT_TRUE(in) << in.error();
        relay.clear_requests();
    }

    // The headers the client chose, in order: without Host and Content-Length, which the
    // transport adds.
    static Headers ours(const testsupport::RecordedRequest& r) {
        Headers out;
        for (const auto& h : r.headers)
            if (h.first != "Host" && h.first != "Content-Length") out.push_back(h);
        return out;
    }

    // "METHOD path" (without the query) of every recorded request, in arrival order.
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        for (const auto& r : relay.requests()) out.push_back(r.method + " " + r.path);
        return out;
    }

    // "name=value" of the session jar's cookie `name` (as it is sent), or "" when there is none.
    static std::string jar_cookie(const account::AccountState& s, const std::string& name) {
        for (const auto& line : account::session_cookie_jar(s)) {
            std::vector<std::string> fields;  // domain, subdomains, path, Secure, expiry, name, value
            std::size_t pos = 0;
            for (;;) {
                std::size_t tab = line.find('\t', pos);
                fields.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
                if (tab == std::string::npos) break;
                pos = tab + 1;
            }
            if (fields.size() == 7 && fields[5] == name) return name + "=" + fields[6];
        }
        return "";
    }

    // The stored session record as written in test mode.
    std::optional<std::string> stored() {
        auto file = data / "account/session.json";
        if (!std::filesystem::exists(file)) return std::nullopt;
        return testsupport::read_file(file);
    }

    testsupport::TempDir data;
    testsupport::ScopedEnv test_root{"MORVEL_TEST_APPDATA", data.path().string()};
    testsupport::ScopedEnv claude_root{"OSTREL_TEST_APPDATA", (data / "claude").string()};
    testsupport::FakeRelay relay;
    core::HttpClient client{core::HttpClientOptions{std::chrono::seconds(10)}};
    account::AccountState state;
};

}  // namespace accounttest
