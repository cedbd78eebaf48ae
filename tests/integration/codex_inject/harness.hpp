// Shared pieces of the page enhancement tests: headless Chromium showing a fake Codex page with
// its DevTools endpoint, a scripted stand-in for a DevTools session, page evaluation helpers,
// the injected scripts from the asset table, and a relay account signed in on the fake relay.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/store.hpp"
#include "codex/app_state.hpp"
#include "codex/cdp_session.hpp"
#include "codex/inject_scripts.hpp"
#include "core/json.hpp"
#include "fake_relay.hpp"
#include "test_support.hpp"

namespace injecttest {

namespace fs = std::filesystem;
using core::Json;

// Headless Chromium (a fresh profile, no network) showing `page` with its DevTools endpoint on
// a free loopback port. Ended by its pid with the object.
class Chromium {
public:
    explicit Chromium(const fs::path& page);
    int port() const { return port_; }

private:
    testsupport::TempDir profile_;
    int port_ = 0;
    std::unique_ptr<testsupport::Child> child_;
};

// The page target's WebSocket address from the endpoint's list.
std::string page_ws_url(int port);

// The three scripts as the program embeds them.
codex::PageScripts embedded_scripts();

// Runtime.evaluate (by value, awaiting promises); the value, or a JSON object
// {"exception": text} when the page threw or the call failed.
Json page_eval(const codex::CdpSession& session, const std::string& expression);
// Polls the expression until it evaluates to true.
bool page_wait(const codex::CdpSession& session, const std::string& expression,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

// Waits until the fake page itself (not the blank page Chromium may show first) has loaded,
// so that no later navigation replaces the document a test works on.
bool page_loaded(const codex::CdpSession& session);

// A stand-in for a session task: answers every call with `answer` (on its own thread) and
// records the calls.
class ScriptedSession {
public:
    struct Call {
        std::string method;
        Json params;
    };
    // The `result` member of the reply, or an error text.
    using Answer = std::function<core::Result<Json>(const std::string& method, const Json& params)>;

    explicit ScriptedSession(Answer answer);
    ~ScriptedSession();
    const codex::CdpSession& session() const { return session_; }
    std::vector<Call> calls() const;

private:
    Answer answer_;
    std::shared_ptr<codex::CdpChannel> receiver_;
    codex::CdpSession session_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::thread thread_;
};

// The fake relay with "alice" (quota for $12.5) and a test data root for the session item.
struct RelayAccount {
    testsupport::TempDir data;
    testsupport::ScopedEnv root{"MORVEL_TEST_APPDATA", data.path().string()};
    testsupport::FakeRelay relay;
    std::shared_ptr<codex::AppState> state = std::make_shared<codex::AppState>();

    explicit RelayAccount(const Json& extra_seed = Json::object());
    // Signs alice in on the module state's account and refreshes the balance once.
    void sign_in();
    // Requests of `path` (without query) recorded by the relay.
    std::vector<testsupport::RecordedRequest> requests_of(const std::string& path);
};

}  // namespace injecttest
