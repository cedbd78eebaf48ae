// The Claude page's host: its dispatcher's checks and texts, and the account actions against the
// fake relay.
#include <sys/stat.h>

#include "claude/dispatcher.hpp"
#include "core/json.hpp"
#include "fixture.hpp"

namespace panelstest {
namespace {

constexpr const char* kPage = "morvel://app/index.html?profile=claude";

class ClaudeHost : public RelayFixture {
protected:
    ClaudeHost() {
        testsupport::write_file(data / "claude/settings.json",
                                R"({"theme":"dark","baseUrl":")" + relay.base_url() + R"(","username":""})");
        auto created = claude::create_claude_app_state(data / "claude", store);
        EXPECT_TRUE(created) << (created ? "" : created.error());
        state = *created;
        app.emit = recorder();
        app.open_payment_window = [](const platform::PaymentWindowSpec&) -> core::Status { return {}; };
    }
    core::Status act(const Json& payload, const std::string& window = "main", const std::string& url = kPage) {
        return claude::dispatch_claude_action(app, window, url, *state, payload);
    }

    claude::AppHandle app;
    std::shared_ptr<claude::AppState> state;
};

TEST_F(ClaudeHost, OnlyTheMainWindowWithAnOwnPageMayAct) {
    for (auto [window, url] : {std::pair{"payment", kPage}, std::pair{"main", "https://evil.test/index.html"},
                               std::pair{"main", "morvel://other/index.html"}, std::pair{"main", "file:///x"}}) {
        auto refused = act(Json{{"action", "logout"}}, window, url);
        ASSERT_FALSE(refused) << window << " " << url;
        EXPECT_EQ(refused.error(), "无法处理该窗口的请求。");
    }
    EXPECT_TRUE(messages.all().empty());
    EXPECT_TRUE(act(Json{{"action", "clear-logs"}}, "main", "http://localhost:1420/claude/index.html"));
}

TEST_F(ClaudeHost, LoginStoresTheAccountsAddressAndNameThenSendsTheRefreshedBalance) {
    ASSERT_TRUE(act(Json{{"action", "login"}, {"baseUrl", relay.base_url() + "/"}, {"username", " alice "},
                         {"password", "secret123"}}));
    auto sent = messages.all();
    ASSERT_EQ(messages.types(), (std::vector<std::string>{"balance", "toast"}));
    EXPECT_EQ(sent[0]["balanceText"], "$12.5");
    EXPECT_EQ(sent[0]["username"], "alice");
    EXPECT_EQ(sent[1], Json::parse(R"({"type":"toast","text":"登录成功","message":"登录成功","error":false})"));
    // Other members of the file stay; the address and name are the account's, not as typed.
    EXPECT_EQ(Json::parse(testsupport::read_file(data / "claude/settings.json")),
              Json::parse(R"({"theme":"dark","baseUrl":")" + relay.base_url() + R"(","username":"alice"})"));

    messages.clear();
    ASSERT_TRUE(act(Json{{"action", "ui-ready"}}));
    EXPECT_EQ(messages.types(), (std::vector<std::string>{"assets", "settings", "balance", "import-status", "status"}));
    EXPECT_EQ(messages.all()[3], Json::parse(R"({"type":"import-status","importedCount":0})"));
    EXPECT_EQ(messages.all()[1], Json::parse(R"({"type":"settings","baseUrl":")" + relay.base_url() +
                                             R"(","username":"alice","appVersion":"1.0.2"})"));

    messages.clear();
    ASSERT_TRUE(act(Json{{"action", "logout"}}));
    EXPECT_EQ(messages.types(), std::vector<std::string>{"balance"});
    EXPECT_EQ(messages.all()[0]["loggedIn"], false);
}

TEST_F(ClaudeHost, AFailureIsShownLoggedAndReturnedRedacted) {
    auto failed = act(Json{{"action", "Login"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "未知操作。");
    EXPECT_EQ(messages.all(), (std::vector<Json>{
                                  Json::parse(R"({"type":"toast","text":"未知操作。","message":"未知操作。","error":true})"),
                                  Json::parse(R"({"type":"log","message":"未知操作。","level":"error"})")}));
    const std::string log = testsupport::read_file(data / "claude/diagnostics/安装记录.log");
    EXPECT_NE(log.find("] 未知操作。\n"), std::string::npos) << log;
    EXPECT_EQ(log.front(), '[');

    // A server text holding a key is never shown with it.
    relay.fail("POST", "/api/user/login", 400, R"({"success":false,"message":"bad key sk-abcdef123"})");
    messages.clear();
    failed = act(Json{{"action", "login"}, {"baseUrl", relay.base_url()}, {"username", "alice"}, {"password", "x"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().find("sk-abcdef"), std::string::npos) << failed.error();
    EXPECT_EQ(messages.all()[0]["text"], failed.error());
}

TEST_F(ClaudeHost, ExclusiveActionsWaitForEachOtherAndTopupFailuresFailTheCall) {
    state->busy_flag.store(true);
    ASSERT_TRUE(act(Json{{"action", "logout"}}));
    EXPECT_EQ(messages.all(), std::vector<Json>{Json::parse(
                                  R"({"type":"toast","text":"正在处理，请等待完成。","message":"正在处理，请等待完成。","error":false})")});
    messages.clear();
    // Not exclusive: runs beside it; signed out, the top-up fails on the page and as the call.
    auto failed = act(Json{{"action", "open-topup"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "请先登录。");
    EXPECT_EQ(messages.types(), (std::vector<std::string>{"topup-error", "toast", "log"}));
}

TEST(ClaudeSettings, MissingOrMistypedMembersTakeTheirDefaults) {
    testsupport::TempDir dir;
    auto store = std::make_shared<account::AccountStore>();
    testsupport::write_file(dir / "settings.json", R"({"baseUrl":5,"keep":[1]})");
    auto made = claude::create_claude_app_state(dir.path(), store);
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)->settings, Json::parse(R"({"baseUrl":"https://api.morvelpro.top","keep":[1],"username":""})"));
}

// A settings file that cannot be read or parsed must not stop the program (and with it the
// Codex and ZCode pages): the Claude side takes its defaults and leaves the file as it is. A pipe
// in its place is refused at once instead of blocking the start.
TEST(ClaudeSettings, DamagedOrUnreadableFilesGiveTheDefaultsAndStayAsTheyWere) {
    const Json defaults = Json::parse(R"({"baseUrl":"https://api.morvelpro.top","username":""})");
    enum class Kind { Text, Folder, Fifo };
    struct Case {
        const char* name;
        Kind kind;
        std::string text;
        Json want;
    };
    const std::vector<Case> cases = {
        {"not an object", Kind::Text, "[]", defaults},
        {"not JSON", Kind::Text, "{\"baseUrl\": ", defaults},
        {"not UTF-8", Kind::Text, "{\"username\":\"\xff\"}", defaults},
        {"an unusable address", Kind::Text, R"({"baseUrl":"ftp://x","username":"me"})",
         Json::parse(R"({"baseUrl":"https://api.morvelpro.top","username":"me"})")},
        {"a folder", Kind::Folder, "", defaults},
        {"a pipe", Kind::Fifo, "", defaults},
    };
    auto store = std::make_shared<account::AccountStore>();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const auto file = dir / "settings.json";
        if (c.kind == Kind::Text) testsupport::write_file(file, c.text);
        if (c.kind == Kind::Folder) std::filesystem::create_directories(file / "inside");
        if (c.kind == Kind::Fifo) ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        auto made = claude::create_claude_app_state(dir.path(), store);  // a blocking read would hang here
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ((*made)->settings, c.want);
        if (c.kind == Kind::Text) EXPECT_EQ(testsupport::read_file(file), c.text);
        if (c.kind == Kind::Folder) EXPECT_TRUE(std::filesystem::is_directory(file / "inside"));
        if (c.kind == Kind::Fifo) EXPECT_TRUE(std::filesystem::is_fifo(file));
    }
}

// A refused payment reaches the Claude page as its payment error and one error toast: the
// dispatcher's, as the call fails; the top-up branch adds none of its own.
TEST_F(ClaudeHost, ARefusedPaymentIsShownOnce) {
    sign_in();
    auto failed = act(Json{{"action", "create-topup-payment"}, {"amount", 20}, {"paymentMethod", "stripe"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "支付方式不存在");
    EXPECT_EQ(messages.types(), (std::vector<std::string>{"topup-error", "toast", "log"}));
    EXPECT_EQ(messages.all()[1]["message"], "支付方式不存在");
}

}  // namespace
}  // namespace panelstest
