/*
 * Test support for the page-enhancement tests. It starts headless Chromium on a fixture page and
 * waits until that page has loaded, then finds the page target through the DevTools HTTP list. It
 * loads the page scripts from the embedded asset table and evaluates or polls expressions over a
 * DevTools session. ScriptedSession stands in for a live session: a thread drains its channel,
 * records each call under a mutex and answers through the call's promise until a close arrives.
 * RelayAccount seeds the fake relay with user alice and runs the account module's login and
 * balance refresh against it.
 */
#include "harness.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "account/operations.hpp"
#include "app/asset_table.hpp"
#include "codex/cdp_channel.hpp"
#include "codex/cdp_attach.hpp"
#include "core/http.hpp"
#include "core/json.hpp"

namespace injecttest {

namespace {
// The protocol check tells the fixture page apart from any blank page Chromium shows first.
constexpr const char* kPageLoaded = "location.protocol === 'file:' && document.readyState === 'complete'";
}  // namespace

Chromium::Chromium(const fs::path& page) {
    // Picked before launch and passed to Chromium as its debugging port.
    port_ = testsupport::free_port();
    child_ = std::make_unique<testsupport::Child>(std::vector<std::string>{
        "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        // Not --disable-crashpad-for-testing: with it this Chromium's network service keeps
        // crashing and the page never loads.
        "--remote-debugging-address=127.0.0.1",
        "--remote-debugging-port=" + std::to_string(port_), "--remote-allow-origins=*",
        "--user-data-dir=" + profile_.path().string(), "file://" + page.string()});
    // Waits up to 20 s for the port to accept connections; the child's stderr goes into the error.
    if (!testsupport::wait_for_port(port_, std::chrono::seconds(20)))
        throw std::runtime_error("chromium did not open its DevTools port: " + child_->err());
    // An open port is a browser still starting: until the page has loaded, a session's first
    // calls can wait on a busy machine longer than the program's limit for one call of an
    // attach, which these tests are not about. They begin with the page loaded.
    auto socket = codex::connect_cdp_socket(page_ws_url(port_));
    if (!socket) throw std::runtime_error("chromium's page target: " + socket.error());
    // A session without hooks, used only for the load check and shut down again before the
    // constructor returns.
    codex::CdpSession session = codex::spawn_cdp_session(std::move(*socket), codex::CdpSessionHooks{});
    // Polls the loaded check for up to 60 s.
    const bool loaded = page_wait(session, kPageLoaded, std::chrono::seconds(60));
    codex::shutdown_cdp_session(session);
    if (!loaded) throw std::runtime_error("chromium did not load " + page.string() + ": " + child_->err());
}

std::string page_ws_url(int port) {
    core::HttpClient client;
    // Tries 100 times, 100 ms apart (about 10 s in all), while the endpoint starts or lists no
    // page yet.
    for (int i = 0; i < 100; ++i) {
        core::HttpRequest request;
        request.url = "http://127.0.0.1:" + std::to_string(port) + "/json/list";
        if (auto r = client.send(request); r && r->status == 200) {
            // Parsing with exceptions off turns a bad body into a discarded value instead of a
            // throw.
            if (auto target = codex::pick_cdp_target(Json::parse(r->body, nullptr, false)))
                return target->web_socket_url;
        }
        testsupport::sleep_ms(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("no page target");
}

codex::PageScripts embedded_scripts() {
    // The asset table is searched linearly by key; a key that is not found gives nullopt, and the
    // loader reports that as its error.
    auto scripts = codex::load_page_scripts([](std::string_view key) -> std::optional<std::string_view> {
        for (std::size_t i = 0; i < app::asset_data::plain_text_count; ++i)
            if (key == app::asset_data::plain_texts[i].key)
                return std::string_view(app::asset_data::plain_texts[i].data, app::asset_data::plain_texts[i].size);
        return std::nullopt;
    });
    if (!scripts) throw std::runtime_error(scripts.error());
    return *scripts;
}

Json page_eval(const codex::CdpSession& session, const std::string& expression) {
    // awaitPromise lets the tests evaluate async functions and get their settled value.
    Json params = {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}};
    auto r = codex::cdp_call(session, "Runtime.evaluate", params);
    // A failed call and a page exception both come back as {"exception": text}, so the caller's
    // comparison fails and shows the text.
    if (!r) return Json{{"exception", r.error()}};
    if (const Json* ex = core::json_get(*r, "exceptionDetails")) return Json{{"exception", ex->dump()}};
    // When the reply has no result value, the answer is null.
    return r->value("/result/value"_json_pointer, Json());
}

bool page_wait(const codex::CdpSession& session, const std::string& expression, std::chrono::milliseconds limit) {
    // True only for the JSON value true; polls every 50 ms until the limit.
    return testsupport::wait_until([&] { return page_eval(session, expression) == Json(true); }, limit,
                                   std::chrono::milliseconds(50));
}

bool page_loaded(const codex::CdpSession& session) { return page_wait(session, kPageLoaded); }

ScriptedSession::ScriptedSession(Answer answer) : answer_(std::move(answer)) {
    auto pair = codex::make_cdp_channel();
    receiver_ = pair.receiver;
    // The session is given a fresh generation number, so code that compares sessions sees it as
    // new.
    session_ = codex::CdpSession{pair.sender, codex::next_cdp_generation()};
    thread_ = std::thread([this] {
        // receive() gives nothing once the channel is closed, which is how the destructor ends
        // this loop.
        while (auto command = receiver_->receive()) {
            // A close request is acknowledged through its promise before the channel closes, so
            // the closer can wait on it.
            if (auto* close = std::get_if<codex::CdpClose>(&*command)) {
                close->done->set_value();
                receiver_->close();
                break;
            }
            auto& call = std::get<codex::CdpCall>(*command);
            {
                std::lock_guard lock(mutex_);
                // The call is recorded under the lock before it is answered, so a caller who got
                // the reply already sees the call in calls().
                calls_.push_back({call.method, call.params});
            }
            // The answer function runs on this thread, outside the lock.
            call.reply->set_value(answer_(call.method, call.params));
        }
    });
}

ScriptedSession::~ScriptedSession() {
    // Closing the channel ends the thread's receive loop; join then waits for it.
    receiver_->close();
    thread_.join();
}

std::vector<ScriptedSession::Call> ScriptedSession::calls() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers can read it while the thread keeps adding calls.
    return calls_;
}

RelayAccount::RelayAccount(const Json& extra_seed) {
    // The display name holds a quote, a backslash, a newline and a closing script tag, so any text
    // built from it must escape it.
    Json seed = {{"users", Json::array({{{"username", "alice"},
                                         {"password", "secret123"},
                                         {"display_name", "Al\"i\\ce\n</script>"},
                                         {"quota", 6250000},
                                         {"used_quota", 250000}}})}};
    // Top-level keys of the extra seed replace the defaults; passing "users" would replace alice.
    for (auto& [k, v] : extra_seed.items()) seed[k] = v;
    relay.seed(seed);
    // Each account has its own store, signed out until sign_in.
    state->account = std::make_shared<account::AccountStore>();
}

void RelayAccount::sign_in() {
    // The store stays locked for both login and refresh, so nothing sees it logged in without a
    // balance.
    auto locked = state->account->lock();
    auto in = account::account_login(*locked, state->client, relay.base_url(), "alice", "secret123");
    if (!in) throw std::runtime_error("login: " + in.error());
    // A failed login or refresh throws, which ends the test at setup.
    if (auto r = account::refresh_balance(*locked, state->client); !r) throw std::runtime_error("refresh: " + r.error());
}

std::vector<testsupport::RecordedRequest> RelayAccount::requests_of(const std::string& path) {
    std::vector<testsupport::RecordedRequest> out;
    // Matches on the path without its query; full targets stay in each request.
    for (auto& r : relay.requests())
        if (r.path == path) out.push_back(r);
    return out;
}

}  // namespace injecttest
