// The DevTools session task and its command channel against a scripted endpoint: ids, replies
// in any order, error replies, time-outs, a socket that ends mid-call, the published slot with
// its generation check, and page binding calls.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "codex/cdp_session.hpp"
#include "core/json.hpp"
#include "fake_devtools.hpp"
#include "test_support.hpp"

namespace {

using cdptest::FakeDevTools;
using codex::CdpSession;
using codex::Json;
using namespace std::chrono_literals;

Json reply(const Json& message, Json body) {
    Json out = Json::object();
    out["id"] = message["id"];
    for (auto& [k, v] : body.items()) out[k] = v;
    return out;
}

// What the session reported to the module around it.
struct Reports {
    std::mutex mutex;
    std::vector<std::string> statuses;
    std::vector<std::pair<std::uint64_t, Json>> bridge_calls;

    codex::CdpSessionHooks hooks(codex::CdpSessionSlot* slot) {
        codex::CdpSessionHooks h;
        h.slot = slot;
        h.send_status = [this](const std::string& s) {
            std::lock_guard lock(mutex);
            statuses.push_back(s);
        };
        h.on_bridge_call = [this](const CdpSession& self, Json params) {
            std::lock_guard lock(mutex);
            bridge_calls.emplace_back(self.generation, std::move(params));
        };
        return h;
    }
    std::vector<std::string> status_copy() {
        std::lock_guard lock(mutex);
        return statuses;
    }
};

CdpSession open_session(FakeDevTools& fake, codex::CdpSessionHooks hooks, const std::string& id = "page1") {
    auto socket = codex::connect_cdp_socket(fake.ws_url(id));
    EXPECT_TRUE(socket) << socket.error();
    if (!socket) return {};
    return codex::spawn_cdp_session(std::move(*socket), std::move(hooks));
}

// Answers by method name: "T.ok" with its id, "T.noMessage" an error without message,
// "T.message" an error with one, "T.noResult" a bare id, "T.slow" after 300 ms.
void scripted(FakeDevTools::Conn& conn, const Json& m) {
    const std::string method = m.value("method", "");
    if (method == "T.ok") conn.send(reply(m, {{"result", {{"echo", m["id"]}}}}).dump());
    if (method == "T.noMessage") conn.send(reply(m, {{"error", {{"code", -32000}}}}).dump());
    if (method == "T.message") conn.send(reply(m, {{"error", {{"code", -32601}, {"message", "'T.message' wasn't found"}}}}).dump());
    if (method == "T.noResult") conn.send(reply(m, Json::object()).dump());
    if (method == "T.slow") conn.send(reply(m, {{"result", {{"slow", true}}}}).dump(), 300ms);
    if (method == "T.cut") conn.cut();
    if (method == "T.close") conn.close();
    // A reply just past the session's message limit.
    // Written out directly: building and dumping a 64 MiB JSON value costs more than sending it.
    if (method == "T.huge") {
        const std::string head = R"({"id":)" + m["id"].dump() + R"(,"result":")";
        std::string text;
        text.reserve(head.size() + codex::kCdpMaxMessageBytes + 2);
        text.append(head).append(codex::kCdpMaxMessageBytes, 'x').append("\"}");
        conn.send(std::move(text));
    }
    // A reply nested one level past the readers' limit, then the real one.
    if (method == "T.deep") {
        const std::string id = m["id"].dump();
        conn.send(R"({"id":)" + id + R"(,"result":)" + testsupport::nested_arrays(core::kJsonMaxDepth) + "}");
        conn.send(reply(m, {{"result", {{"after", true}}}}).dump());
    }
}

TEST(CdpSession, NumbersCommandsAndMatchesRepliesById) {
    FakeDevTools fake([](const std::string&) { return cdptest::HttpAnswer{404, ""}; }, scripted);
    Reports reports;
    CdpSession s = open_session(fake, reports.hooks(nullptr));

    // A slow command does not hold up the ones after it; each caller gets its own reply.
    auto slow = std::async(std::launch::async, [&] { return codex::cdp_call(s, "T.slow", Json::object()); });
    ASSERT_TRUE(testsupport::wait_until([&] { return fake.received().size() == 1; }, 2s));

    struct Case {
        const char* method;
        std::optional<Json> value;
        std::string error;
    };
    const Case cases[] = {
        {"T.ok", Json{{"echo", 2}}, ""},
        {"T.noMessage", std::nullopt, "CDP 请求失败"},
        {"T.message", std::nullopt, "'T.message' wasn't found"},
        {"T.noResult", Json(nullptr), ""},
        {"T.ok", Json{{"echo", 6}}, ""},
    };
    for (const auto& c : cases) {
        auto r = codex::cdp_call(s, c.method, Json{{"k", c.method}});
        if (c.value) {
            ASSERT_TRUE(r) << c.method << ": " << r.error();
            EXPECT_EQ(*r, *c.value) << c.method;
        } else {
            ASSERT_FALSE(r) << c.method;
            EXPECT_EQ(r.error(), c.error);
        }
    }
    auto slow_result = slow.get();
    ASSERT_TRUE(slow_result) << slow_result.error();
    EXPECT_EQ(*slow_result, (Json{{"slow", true}}));

    auto received = fake.received();
    ASSERT_EQ(received.size(), 6u);
    EXPECT_EQ(received[0].dump(), R"({"id":1,"method":"T.slow","params":{}})");
    EXPECT_EQ(received[1].dump(), R"({"id":2,"method":"T.ok","params":{"k":"T.ok"}})");
    for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i]["id"], i + 1);
    codex::shutdown_cdp_session(s);
}

TEST(CdpSession, CallTimesOutAndIgnoresTheLateReply) {
    FakeDevTools fake([](const std::string&) { return cdptest::HttpAnswer{404, ""}; },
                      [](FakeDevTools::Conn& conn, const Json& m) {
                          if (m["method"] == "Runtime.enable") {
                              conn.send(reply(m, {{"result", {{"late", true}}}}).dump(), 400ms);
                          } else {
                              conn.send(reply(m, {{"result", {{"id", m["id"]}}}}).dump());
                          }
                      });
    Reports reports;
    CdpSession s = open_session(fake, reports.hooks(nullptr));
    const auto start = std::chrono::steady_clock::now();
    auto r = codex::cdp_call(s, "Runtime.enable", Json::object(), 150ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Runtime.enable 超时");

    testsupport::sleep_ms(400ms);  // the late reply arrives and goes nowhere
    auto next = codex::cdp_call(s, "Page.enable", Json::object());
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(*next, (Json{{"id", 2}}));
    codex::shutdown_cdp_session(s);
}

TEST(CdpSession, EndOfSocketAnswersPendingCallsAndEmptiesItsOwnSlot) {
    for (const char* how : {"T.cut", "T.close"}) {
        SCOPED_TRACE(how);
        FakeDevTools fake([](const std::string&) { return cdptest::HttpAnswer{404, ""}; }, scripted);
        Reports reports;
        codex::CdpSessionSlot slot;
        CdpSession s = open_session(fake, reports.hooks(&slot));
        slot.publish(s);

        auto hanging = std::async(std::launch::async, [&] { return codex::cdp_call(s, "T.hang", Json::object(), 30s); });
        ASSERT_TRUE(testsupport::wait_until([&] { return fake.received().size() == 1; }, 2s));
        auto ending = codex::cdp_call(s, how, Json::object());
        ASSERT_FALSE(ending);
        EXPECT_EQ(ending.error(), "连接已关闭");
        auto hung = hanging.get();
        ASSERT_FALSE(hung);
        EXPECT_EQ(hung.error(), "连接已关闭");

        ASSERT_TRUE(testsupport::wait_until([&] { return !slot.current(); }, 2s));
        EXPECT_EQ(slot.generation(), s.generation);
        EXPECT_EQ(reports.status_copy(), std::vector<std::string>{"Codex 页面增强连接已断开"});

        // A copy of the old handle now fails at once.
        auto late = codex::cdp_call(s, "T.ok", Json::object());
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error(), "CDP 连接已关闭。");
    }
}

// A page message past the limit is not read into memory: the session ends, and the calls still
// waiting say why.
TEST(CdpSession, AMessagePastTheLimitEndsTheSessionWithItsText) {
    FakeDevTools fake([](const std::string&) { return cdptest::HttpAnswer{404, ""}; }, scripted);
    Reports reports;
    codex::CdpSessionSlot slot;
    CdpSession s = open_session(fake, reports.hooks(&slot));
    slot.publish(s);
    // The session ends once 64 MiB have come in, which on a loaded machine takes tens of seconds:
    // the calls' limit only stops a session that never ends (well inside the test's own time-out).
    constexpr auto hung = 300s;
    auto hanging = std::async(std::launch::async, [&] { return codex::cdp_call(s, "T.hang", Json::object(), hung); });
    // On a failed assertion the session is closed, so the waiting call ends before its limit.
    struct Closer {
        const CdpSession& session;
        ~Closer() { codex::shutdown_cdp_session(session); }
    } closer{s};
    ASSERT_TRUE(testsupport::wait_until([&] { return fake.received().size() == 1; }, 30s));
    auto huge = codex::cdp_call(s, "T.huge", Json::object(), hung);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), codex::kCdpMessageTooLarge);
    EXPECT_EQ(hanging.get().error(), codex::kCdpMessageTooLarge);
    ASSERT_TRUE(testsupport::wait_until([&] { return !slot.current(); }, 2s));
    EXPECT_EQ(reports.status_copy(), std::vector<std::string>{"Codex 页面增强连接已断开"});
}

// A message nested past the limit does not parse: it is skipped like any other such text, and the
// session goes on.
TEST(CdpSession, AMessageNestedPastTheLimitIsSkipped) {
    FakeDevTools fake([](const std::string&) { return cdptest::HttpAnswer{404, ""}; }, scripted);
    Reports reports;
    CdpSession s = open_session(fake, reports.hooks(nullptr));
    auto r = codex::cdp_call(s, "T.deep", Json::object());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (Json{{"after", true}}));
    codex::shutdown_cdp_session(s);
}

TEST(CdpSession, OnlyThePublishedGenerationTouchesTheSlot) {
    FakeDevTools fake([](const std::string&) { return cdptest::HttpAnswer{404, ""}; }, scripted);
    Reports reports;
    codex::CdpSessionSlot slot;
    CdpSession older = open_session(fake, reports.hooks(&slot), "old");
    CdpSession newer = open_session(fake, reports.hooks(&slot), "new");
    EXPECT_GT(newer.generation, older.generation);
    slot.publish(older);
    slot.publish(newer);  // replaces the older sender; the older session keeps running

    auto alive = codex::cdp_call(older, "T.ok", Json::object());
    ASSERT_TRUE(alive) << alive.error();
    (void)codex::cdp_call(older, "T.cut", Json::object());  // the older session's socket ends
    ASSERT_TRUE(testsupport::wait_until([&] { return !codex::cdp_call(older, "T.ok", Json::object(), 200ms); }, 2s));
    ASSERT_TRUE(slot.current());
    EXPECT_EQ(slot.current()->generation, newer.generation);
    EXPECT_TRUE(reports.status_copy().empty());

    // Closing empties the slot first, so the session ends without a message; the number stays.
    codex::close_cdp_session(slot);
    EXPECT_FALSE(slot.current());
    EXPECT_EQ(slot.generation(), newer.generation);
    auto after = codex::cdp_call(newer, "T.ok", Json::object());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "CDP 连接已关闭。");
    EXPECT_TRUE(reports.status_copy().empty());

    const auto start = std::chrono::steady_clock::now();
    codex::close_cdp_session(slot);  // nothing published: returns at once
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);  // a published session would be waited for up to 500 ms
}

TEST(CdpSession, StartsBridgeRequestsOnlyForTheLauncherBinding) {
    FakeDevTools fake([](const std::string&) { return cdptest::HttpAnswer{404, ""}; }, scripted);
    Reports reports;
    CdpSession s = open_session(fake, reports.hooks(nullptr));
    ASSERT_TRUE(codex::cdp_call(s, "T.ok", Json::object()));

    fake.broadcast(R"({"method":"Runtime.bindingCalled","params":{"name":"__codexLauncherBridge","payload":"{\"id\":\"r1\"}","executionContextId":3}})");
    fake.broadcast(R"({"method":"Runtime.bindingCalled","params":{"name":"otherBinding","payload":"{}"}})");
    fake.broadcast(R"({"method":"Runtime.consoleAPICalled","params":{"name":"__codexLauncherBridge"}})");
    fake.broadcast(R"({"id":99,"result":{}})");  // an id nobody waits for
    fake.broadcast("not json");
    // Replies come in order on the one socket: once this call is answered, the events above
    // have been handled.
    ASSERT_TRUE(codex::cdp_call(s, "T.ok", Json::object()));

    std::lock_guard lock(reports.mutex);
    ASSERT_EQ(reports.bridge_calls.size(), 1u);
    EXPECT_EQ(reports.bridge_calls[0].first, s.generation);
    EXPECT_EQ(reports.bridge_calls[0].second,
              Json::parse(R"({"name":"__codexLauncherBridge","payload":"{\"id\":\"r1\"}","executionContextId":3})"));
}

TEST(CdpEvaluate, ReturnsTheValueOrThePagesException) {
    FakeDevTools fake([](const std::string&) { return cdptest::HttpAnswer{404, ""}; },
                      [](FakeDevTools::Conn& conn, const Json& m) {
                          const std::string e = m["params"].value("expression", "");
                          Json result;
                          if (e == "value") result = {{"result", {{"type", "number"}, {"value", 3}}}};
                          if (e == "undefined") result = {{"result", {{"type", "undefined"}}}};
                          if (e == "description")
                              result = {{"result", {{"type", "object"}}},
                                        {"exceptionDetails",
                                         {{"text", "Uncaught"}, {"exception", {{"description", "ReferenceError: x is not defined"}}}}}};
                          if (e == "text") result = {{"exceptionDetails", {{"text", "Uncaught SyntaxError"}}}};
                          if (e == "odd") result = {{"exceptionDetails", {{"text", 5}}}};
                          conn.send(reply(m, {{"result", result}}).dump());
                      });
    Reports reports;
    CdpSession s = open_session(fake, reports.hooks(nullptr));
    struct Case {
        const char* expression;
        std::optional<Json> value;
        std::string error;
    };
    const Case cases[] = {
        {"value", Json(3), ""},
        {"undefined", Json(nullptr), ""},
        {"description", std::nullopt, "ReferenceError: x is not defined"},
        {"text", std::nullopt, "Uncaught SyntaxError"},
        {"odd", std::nullopt, "页面脚本执行失败"},
    };
    for (const auto& c : cases) {
        auto r = codex::cdp_evaluate(s, c.expression);
        if (c.value) {
            ASSERT_TRUE(r) << c.expression << ": " << r.error();
            EXPECT_EQ(*r, *c.value) << c.expression;
        } else {
            ASSERT_FALSE(r) << c.expression;
            EXPECT_EQ(r.error(), c.error);
        }
    }
    EXPECT_EQ(fake.received().front()["params"].dump(),
              R"({"expression":"value","returnByValue":true,"awaitPromise":false})");
    EXPECT_EQ(fake.received().front()["method"], "Runtime.evaluate");
    codex::shutdown_cdp_session(s);
}

TEST(CdpSession, SelfTestPageAnswersTrueAndForwardsTheArgument) {
    std::mutex mutex;
    std::vector<Json> forwarded;
    std::atomic<bool> ended{false};
    auto forward = [&](Json v) {
        std::lock_guard lock(mutex);
        forwarded.push_back(std::move(v));
    };
    {
        testsupport::ScopedEnv normal("MORVEL_TEST_APPDATA", std::nullopt);
        EXPECT_FALSE(codex::spawn_test_page_session(forward));  // only the self-test may stand in for Codex
    }
    testsupport::TempDir root;
    testsupport::ScopedEnv test_mode("MORVEL_TEST_APPDATA", root.path().string());
    auto spawned = codex::spawn_test_page_session(forward, [&] { ended = true; });
    ASSERT_TRUE(spawned) << spawned.error();
    CdpSession s = *spawned;
    auto pushed = codex::cdp_evaluate(s, R"((function(b){return !!b;})({"text":"¥1.00"}))");
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ(*pushed, Json(true));
    auto plain = codex::cdp_evaluate(s, "document.title");
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, Json(true));
    codex::shutdown_cdp_session(s);
    auto closed = codex::cdp_call(s, "Runtime.enable", Json::object());
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "CDP 连接已关闭。");
    EXPECT_TRUE(testsupport::wait_until([&] { return ended.load(); }, std::chrono::seconds(5)));
    std::lock_guard lock(mutex);
    EXPECT_EQ(forwarded, std::vector<Json>{Json::parse(R"({"text":"¥1.00"})")});
}

}  // namespace
