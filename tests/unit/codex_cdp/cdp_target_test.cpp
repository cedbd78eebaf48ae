// Scoring DevTools targets, picking one from a list, and the port a start asks for.
#include <gtest/gtest.h>

#include "codex/cdp_attach.hpp"
#include "core/json.hpp"

namespace {

using codex::Json;

// Builds one DevTools target entry. An empty type or WebSocket address leaves that key out
// entirely, so cases can cover targets lacking them; title and url are always set.
Json target(const std::string& title, const std::string& url, const std::string& type = "page",
            const std::string& ws = "ws://127.0.0.1:9230/devtools/page/X") {
    Json t = Json::object();
    t["title"] = title;
    t["url"] = url;
    if (!type.empty()) t["type"] = type;
    if (!ws.empty()) t["webSocketDebuggerUrl"] = ws;
    return t;
}

TEST(ChooseCdpTarget, ScoresEveryKindOfTarget) {
    struct Case {
        const char* name;
        Json target;
        std::optional<int> score;  // nothing: the target is never eligible
    };
    // The helper only takes text, so the title is overwritten with a number afterwards. The
    // expected 50+180+60 has no title bonus, so a non-text title counts as empty.
    Json numeric_title = target("", "app://-/index.html");
    numeric_title["title"] = 42;
    const Case cases[] = {
        {"main page", target("Codex", "app://-/index.html"), 50 + 120 + 180 + 60},
        {"avatar overlay", target("Codex", "app://-/avatar-overlay.html"), -450 + 120 + 60},
        {"overlay in the title drops index.html", target("avatar-overlay", "app://-/index.html"), -450 + 60},
        {"blank page", target("", "about:blank"), 50 - 200},
        {"blank page, other case", target("", "About:Blank"), 50 - 200},
        {"scheme only", target("", "app://"), 50 - 200 + 60},
        {"empty url", target("Codex", ""), 50 - 200 + 120},
        {"error page", target("Something went wrong", "app://-/index.html"), 50 - 500 + 180 + 60},
        {"failed to start", target("Codex failed to start", "https://x/"), 50 - 500 + 120 + 10},
        {"ordinary web page", target("Example", "https://example.com/"), 60},
        {"plain http", target("Example", "http://example.com/"), 60},
        {"fake Codex file page", target("Codex", "file:///tmp/codex-page.html"), 50 + 120 + 80 + 60},
        {"chatgpt in the title", target("ChatGPT", "https://chatgpt.com/", "OTHER"), 50 + 40 + 10},
        {"upper-case title", target("CODEX", "https://x/"), 50 + 120 + 10},
        {"url mark only", target("x", "https://codex.example/"), 50 + 80 + 10},
        {"upper-case index.html in the url", target("x", "app://-/INDEX.HTML"), 50 + 180 + 60},
        {"non-text title is empty", numeric_title, 50 + 180 + 60},
        {"no type", target("Codex", "app://-/index.html", ""), 410},
        {"webview", target("Codex", "app://-/index.html", "webview"), 410},
        {"other with a file url", target("x", "file:///x.html", "other"), 50 + 60},
        {"other without any mark", target("x", "https://x/", "other"), std::nullopt},
        {"service worker", target("Codex", "app://-/index.html", "service_worker"), std::nullopt},
        {"browser ui", target("Omnibox Popup", "chrome://omnibox-popup.top-chrome/", "browser_ui"), std::nullopt},
        {"devtools page", target("DevTools", "devtools://devtools/bundled/inspector.html"), std::nullopt},
        {"inline html", target("Codex", "DATA:text/html,<p>x"), std::nullopt},
        {"inline text is fine", target("", "data:text/plain,x"), 50},
        {"no WebSocket address", target("Codex", "app://-/index.html", "page", ""), std::nullopt},
        {"http WebSocket address", target("Codex", "app://-/index.html", "page", "http://127.0.0.1/x"), std::nullopt},
        {"wss address", target("Codex", "app://-/index.html", "page", "wss://127.0.0.1/x"), 410},
        {"not an object", Json::array(), std::nullopt},
    };
    // Presence is asserted before the score, so a missing result stops the test instead of
    // dereferencing an empty optional.
    for (const auto& c : cases) {
        auto t = codex::choose_cdp_target(c.target);
        ASSERT_EQ(t.has_value(), c.score.has_value()) << c.name;
        if (t) {
            EXPECT_EQ(t->score, *c.score) << c.name;
            // The chosen address must be the target's own string unchanged, which for the wss case
            // is the wss address itself.
            EXPECT_EQ(t->web_socket_url, c.target["webSocketDebuggerUrl"].get<std::string>()) << c.name;
        }
    }
}

// A candidate needs at least 50 points and the highest score wins. On a tie the later entry wins,
// as the two 60-point https pages show by picking b.
TEST(ChooseCdpTarget, PicksHighestScoreAtLeastFiftyLastOfEquals) {
    auto ws = [](const std::string& id) { return "ws://127.0.0.1:1/devtools/page/" + id; };
    struct Case {
        const char* name;
        Json list;
        std::optional<std::string> chosen;
    };
    // The blank page scores -150 and is dropped even as the only entry. Non-object elements such
    // as 5, null and "x" are skipped without spoiling the list. An object in place of a list gives
    // nothing.
    const Case cases[] = {
        {"main page beats overlay",
         Json::array({target("Codex", "app://-/avatar-overlay.html", "page", ws("overlay")),
                      target("Codex", "app://-/index.html", "page", ws("main"))}),
         ws("main")},
        {"later of equal scores",
         Json::array({target("A", "https://a/", "page", ws("a")), target("B", "https://b/", "page", ws("b"))}),
         ws("b")},
        {"exactly fifty qualifies", Json::array({target("", "data:text/plain,x", "page", ws("d"))}), ws("d")},
        {"only a blank page", Json::array({target("", "about:blank", "page", ws("blank"))}), std::nullopt},
        {"junk elements are skipped",
         Json::array({5, nullptr, "x", target("Codex", "app://-/index.html", "page", ws("main"))}), ws("main")},
        {"empty list", Json::array(), std::nullopt},
        {"not a list", Json::object({{"webSocketDebuggerUrl", ws("x")}}), std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = codex::pick_cdp_target(c.list);
        ASSERT_EQ(t.has_value(), c.chosen.has_value()) << c.name;
        if (t) {
            EXPECT_EQ(t->web_socket_url, *c.chosen) << c.name;
        }
    }
}

TEST(CdpSocketUrl, OnlyALoopbackAddressOnTheListsPort) {
    struct Case {
        const char* url;
        const char* connect;  // nullptr: refused
    };
    const Case cases[] = {
        {"ws://127.0.0.1:9230/devtools/page/A1", "ws://127.0.0.1:9230/devtools/page/A1"},
        {"ws://127.9.8.7:9230/devtools/page/A1?x=1", "ws://127.9.8.7:9230/devtools/page/A1?x=1"},
        {"ws://[::1]:9230/devtools/page/A1", "ws://[::1]:9230/devtools/page/A1"},
        {"wss://127.0.0.1:9230/devtools/page/A1", "wss://127.0.0.1:9230/devtools/page/A1"},
        // Numeric forms are read once, and the address connected to is the one checked.
        {"ws://0x7f.1:9230/x", "ws://127.0.0.1:9230/x"},
        {"ws://127.0.0.1:9231/devtools/page/A1", nullptr},  // another port
        {"ws://127.0.0.1/devtools/page/A1", nullptr},       // port 80
        {"ws://localhost:9230/devtools/page/A1", nullptr},  // a name can resolve anywhere
        {"ws://10.0.0.5:9230/devtools/page/A1", nullptr},
        {"ws://[::ffff:127.0.0.1]:9230/x", nullptr},
        {"ws://evil.example:9230/x", nullptr},
        {"ws://127.0.0.1.evil.example:9230/x", nullptr},
        {"ws://user:pw@127.0.0.1:9230/x", nullptr},
        {"http://127.0.0.1:9230/x", nullptr},
        {"ws://0x0a.1:9230/x", nullptr},
        {"not a url", nullptr},
    };
    for (const auto& c : cases) {
        auto checked = codex::local_cdp_socket_url(c.url, 9230);
        if (c.connect) {
            // On an unexpected refusal the error text takes part in the comparison, so the failure
            // message shows why.
            EXPECT_EQ(checked.ok() ? *checked : checked.error(), c.connect) << c.url;
        } else {
            // Success is replaced by the word accepted, giving a readable mismatch when an address
            // that should be refused gets through.
            EXPECT_EQ(checked.ok() ? std::string("accepted") : checked.error(), codex::kCdpSocketNotLocal) << c.url;
        }
    }
}

// An integer debugPort within 1024..65535 wins outright. An integer outside that range gives 9230
// even when the saved port is fine, so 80 with 9300 saved gives 9230. Text, a fraction, null or an
// unsigned value too large for a signed integer is treated like no debugPort. The saved port is
// then used, or 9230 when it is out of range too, as saved 80 shows.
TEST(RequestedDebugPort, PayloadFirstThenSavedWithinRange) {
    struct Case {
        const char* payload;
        std::int64_t saved;
        std::uint16_t expected;
    };
    const Case cases[] = {
        {R"({"debugPort": 9300})", 9230, 9300},
        {R"({"debugPort": 80})", 9300, 9230},
        {R"({"debugPort": -1})", 9300, 9230},
        {R"({"debugPort": 70000})", 9300, 9230},
        {R"({"debugPort": 1024})", 9300, 1024},
        {R"({"debugPort": 65535})", 9300, 65535},
        {R"({"debugPort": "9301"})", 9300, 9300},
        {R"({"debugPort": 9301.5})", 9300, 9300},
        {R"({"debugPort": null})", 9300, 9300},
        {R"({"debugPort": 18446744073709551615})", 9300, 9300},
        {R"({"debugPort": -9223372036854775808})", 9300, 9230},
        {R"({})", 9300, 9300},
        {R"({})", 80, 9230},
        {R"([])", 9301, 9301},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codex::requested_debug_port(Json::parse(c.payload), c.saved), c.expected) << c.payload << " saved " << c.saved;
    }
}

TEST(CdpExpressions, HaveTheirExactLengths) {
    // The page side matches these texts; a stray character would silently break the checks.
    EXPECT_EQ(std::string(codex::kCdpReadinessExpression).size(), 101u);
    // A std::string built from a char pointer stops at the first NUL, so these lengths also catch
    // an embedded NUL cutting a text short.
    EXPECT_EQ(std::string(codex::kCdpMountCheckExpression).size(), 189u);
}

}  // namespace
