// The shared top-up branches against the fake relay: what each module's page is sent, the
// payment address rules, and what the payment window is opened with.
#include <optional>

#include "account/panel_actions.hpp"
#include "account/topup_payment.hpp"
#include "core/json.hpp"
#include "fixture.hpp"

namespace panelstest {
namespace {

// A failed payment as the page receives it: the payment error, and on the Codex and ZCode pages
// the reason as one error toast (the Claude module fails its call, and its dispatcher shows it).
std::vector<Json> payment_error(std::string_view module, const std::string& text) {
    Json m = Json::object();
    m["type"] = "topup-error";
    m["stage"] = "payment";
    m["message"] = text;
    if (module == "claude") return {m};
    Json toast = Json::object();
    toast["type"] = "toast";
    toast["message"] = text;
    toast["error"] = true;
    return {m, toast};
}

class Topup : public RelayFixture {
protected:
    core::Status run(std::string_view module, std::string_view action, const Json& payload) {
        account::TopupHost host;
        host.emit = [this](const Json& m) { messages.add(m); };
        host.open_payment_window = [this](const platform::PaymentWindowSpec& spec) -> core::Status {
            opened.push_back(spec);
            return window_result;
        };
        return account::run_topup_action(account::topup_rules(module), *store, client, host, action, payload);
    }
    void set_pay_url(const std::string& url) {
        relay.seed(Json{{"settings", {{"topup", {{"pay_url", url}}}}}});
    }

    std::vector<platform::PaymentWindowSpec> opened;
    core::Status window_result;
};

TEST_F(Topup, OpenLoadsTheMethodsOrReportsTheLoadFailure) {
    EXPECT_FALSE(run("codex", "open-topup", Json::object()));
    EXPECT_EQ(messages.all(), std::vector<Json>{Json::parse(R"({"type":"topup-error","stage":"load","message":"请先登录。"})")});

    sign_in();
    messages.clear();
    ASSERT_TRUE(run("zcode", "open-topup", Json::object()));
    auto sent = messages.all();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"], "topup-info");
    EXPECT_EQ(sent[0]["info"]["amount_options"], Json::parse("[10,20,50,100]"));
    EXPECT_EQ(sent[0]["info"]["pay_methods"].size(), 2u);
}

// What the relay names is shown as written, minus the characters that could hide or reorder it:
// a method name with a right-to-left override would read reversed, a line break split the card.
TEST_F(Topup, RelayTextsReachThePageWithoutControlOrBidiCharacters) {
    sign_in();
    relay.seed(Json{{"settings",
                     {{"topup",
                       {{"pay_methods", Json::parse("[{\"name\":\"微信\\u202eRLO\",\"type\":\"wxpay\",\"min_topup\":\"1\\u2028\"},"
                                                    "{\"name\":\"支\\u0007付\\u2066宝\\u007f\",\"type\":\"alipay\"}]")},
                        {"min_topup", 1}}}}}});
    ASSERT_TRUE(run("zcode", "open-topup", Json::object()));
    const Json methods = messages.all().at(0)["info"]["pay_methods"];
    EXPECT_EQ(methods, Json::parse(R"([{"name":"微信RLO","type":"wxpay","min_topup":"1"},{"name":"支付宝","type":"alipay"}])"));

    // The relay's own reason for a refused payment reaches the toast the same way.
    for (const char* module : {"codex", "claude"}) {
        messages.clear();
        relay.fail("POST", "/api/user/pay", 200, "{\"message\":\"error\",\"data\":\"余额\\u202e不足\\n请重试\"}", 1);
        (void)run(module, "create-topup-payment", Json::parse(R"({"amount":20,"paymentMethod":"alipay"})"));
        EXPECT_EQ(messages.all().at(0)["message"], "余额不足请重试") << module;
    }
}

TEST_F(Topup, CalculateEchoesAmountAndMethodWithThePayableText) {
    sign_in();
    const std::vector<std::pair<Json, Json>> cases = {
        // amount as a JSON integer or a decimal text; the method is only echoed
        {Json::parse(R"({"amount":20,"paymentMethod":"alipay"})"),
         Json::parse(R"({"type":"topup-amount","amount":20,"paymentMethod":"alipay","paymentAmount":"146.00"})")},
        {Json::parse(R"({"amount":"10","paymentMethod":"wxpay"})"),
         Json::parse(R"({"type":"topup-amount","amount":10,"paymentMethod":"wxpay","paymentAmount":"73.00"})")},
        // anything else reads as 0, which the server check refuses; the text is not sent
        {Json::parse(R"({"amount":2.5,"paymentMethod":7})"),
         Json::parse(R"({"type":"topup-error","stage":"calculate","amount":0,"paymentMethod":""})")},
    };
    for (const auto& [payload, expected] : cases) {
        messages.clear();
        (void)run("codex", "calculate-topup", payload);
        EXPECT_EQ(messages.all(), std::vector<Json>{expected}) << payload;
    }
}

TEST_F(Topup, PaymentOpensTheModulesWindowWithTheHandOverScript) {
    sign_in();
    set_pay_url("https://pay.example.test/submit");
    struct Case {
        const char* module;
        const char* page;
        const char* title;
        int width, height;
        std::vector<std::string> after;  // messages after topup-payment-opened
    };
    const std::vector<Case> cases = {
        {"codex", "codex/payment.html", "Brisant 安全支付", 820, 760, {"toast", "log"}},
        {"zcode", "zcode/payment.html", "Tamblin 安全支付", 820, 760, {"toast"}},
        {"claude", "claude/payment.html", "Ostrel 充值付款", 720, 800, {}},
    };
    for (const auto& c : cases) {
        messages.clear();
        opened.clear();
        ASSERT_TRUE(run(c.module, "create-topup-payment", Json::parse(R"({"amount":"20","paymentMethod":" alipay "})")));
        ASSERT_EQ(opened.size(), 1u) << c.module;
        EXPECT_EQ(opened[0].label, "payment");
        EXPECT_EQ(opened[0].page, c.page);
        EXPECT_EQ(opened[0].title, c.title);
        EXPECT_EQ(opened[0].width, c.width);
        EXPECT_EQ(opened[0].height, c.height);
        const std::string& script = opened[0].init_script;
        const std::string head = "window.__MORVEL_PAYMENT__ = ";
        ASSERT_EQ(script.rfind(head, 0), 0u) << script;
        ASSERT_EQ(script.back(), ';');
        Json record = Json::parse(script.substr(head.size(), script.size() - head.size() - 1));
        EXPECT_EQ(record["url"], "https://pay.example.test/submit");
        EXPECT_EQ(record["fields"]["type"], "alipay");
        EXPECT_EQ(record["fields"]["name"], "TUC20");
        std::vector<std::string> expected = {"topup-payment-opened"};
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(messages.types(), expected) << c.module;
    }
    messages.clear();
    ASSERT_TRUE(run("codex", "create-topup-payment", Json::parse(R"({"amount":20,"paymentMethod":"alipay"})")));
    EXPECT_EQ(messages.all()[1], Json::parse(R"({"type":"toast","message":"付款页面已打开，请扫码完成支付","error":false})"));
    EXPECT_EQ(messages.all()[2], Json::parse(R"({"type":"log","message":"已创建充值订单。","level":"ok"})"));
}

TEST_F(Topup, PaymentFailuresReachThePageAsPaymentErrors) {
    sign_in();
    set_pay_url("http://localhost/pay");
    const Json payload = Json::parse(R"({"amount":20,"paymentMethod":"alipay"})");
    struct Case {
        const char* module;
        const char* text;
    };
    // A loopback payment page: refused by Codex and ZCode; Claude wants https.
    for (const Case& c : {Case{"codex", "付款页面地址无效。"}, Case{"zcode", "付款页面地址无效。"},
                          Case{"claude", "付款地址必须使用 HTTPS。"}}) {
        messages.clear();
        auto result = run(c.module, "create-topup-payment", payload);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.text);
        EXPECT_EQ(messages.all(), payment_error(c.module, c.text));
    }
    EXPECT_TRUE(opened.empty());

    // The window cannot be made: ZCode has its own text, the others show the platform's, cleaned.
    set_pay_url("https://pay.example.test/submit");
    window_result = core::fail("Cannot open display sk-abcdef123");
    for (const Case& c : {Case{"zcode", "无法打开付款窗口。"}, Case{"codex", "Cannot open display [已隐藏令牌]"},
                          Case{"claude", "Cannot open display [已隐藏密钥]"}}) {
        messages.clear();
        EXPECT_FALSE(run(c.module, "create-topup-payment", payload));
        EXPECT_EQ(messages.all(), payment_error(c.module, c.text)) << c.module;
    }

    // The server's refusal (HTTP 200, "message":"error", the reason in `data`) is the payment
    // error too, and its reason is shown; nothing is opened.
    for (const char* module : {"codex", "zcode"}) {
        messages.clear();
        opened.clear();
        EXPECT_FALSE(run(module, "create-topup-payment", Json::parse(R"({"amount":20,"paymentMethod":"stripe"})")));
        EXPECT_EQ(messages.all(), payment_error(module, "支付方式不存在")) << module;
        EXPECT_TRUE(opened.empty());
    }
}

TEST(PaymentUrl, EachModulesRule) {
    struct Case {
        const char* url;
        const char* codex;  // "" accepted, else the text (ZCode has the same rule as Codex)
        const char* claude;
    };
    const std::vector<Case> cases = {
        {"https://pay.example.test/submit?x=1", "", ""},
        {"http://pay.example.test/submit", "", "付款地址必须使用 HTTPS。"},
        {"HTTPS://Pay.Example.test/", "", ""},
        {"https://user:pw@pay.example.test/", "付款页面地址无效。", "付款地址必须使用 HTTPS。"},
        {"https://user@pay.example.test/", "付款页面地址无效。", "付款地址必须使用 HTTPS。"},
        {"https://localhost/pay", "付款页面地址无效。", ""},
        {"http://LOCALHOST:8080/pay", "付款页面地址无效。", "付款地址必须使用 HTTPS。"},
        {"https://127.0.0.1/pay", "付款页面地址无效。", ""},
        {"https://[::1]/pay", "付款页面地址无效。", ""},
        {"https://127.0.0.2/pay", "", ""},
        {"ftp://pay.example.test/", "付款页面地址无效。", "付款地址必须使用 HTTPS。"},
        {"javascript:alert(1)", "付款页面地址无效。", "付款地址必须使用 HTTPS。"},
        {"https:", "付款页面地址无效。", "付款地址无效。"},
        {"not a url", "付款页面地址无效。", "付款地址无效。"},
        {"", "付款页面地址无效。", "付款地址无效。"},
    };
    for (const auto& c : cases) {
        for (auto [module, expected] : {std::pair{"codex", c.codex}, std::pair{"zcode", c.codex}, std::pair{"claude", c.claude}}) {
            auto result = account::check_payment_url(account::topup_rules(module), c.url);
            EXPECT_EQ(result ? std::string() : result.error(), expected) << module << " " << c.url;
        }
    }
}

TEST(PaymentScript, KeepsKeyOrderAndEscapesWhatCouldEndTheScript) {
    account::TopupPayment payment{"https://pay.example.test/?a=1&b=2",
                                  Json::parse(R"({"z":"1","a":null,"note":"</script>\"'\u2028"})")};
    const std::string script = account::payment_init_script(payment);
    EXPECT_EQ(script.rfind(R"(window.__MORVEL_PAYMENT__ = {"url":"https://pay.example.test/?a=1&b=2","fields":{"z":"1","a":null,)", 0), 0u)
        << script;
    EXPECT_EQ(script.find("\n"), std::string::npos);
}

}  // namespace
}  // namespace panelstest
