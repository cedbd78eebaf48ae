// The ZCode page's host: its dispatcher's rules and the page start, account and balance actions
// against the fake relay.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "account/keychain_items.hpp"
#include "core/json.hpp"
#include "fixture.hpp"
#include "zcode/dispatcher.hpp"

namespace panelstest {
namespace {

// Builds the app state under data/"zcode" with the fixture's store, sends every emitted page
// message to the recorder that the tests read through messages, and answers each window command
// with window_result, which a test can set to a failure.
class ZcodeHost : public RelayFixture {
protected:
    ZcodeHost() {
        auto created = zcode::create_zcode_app_state(data / "zcode", store);
        // The error text of a failed creation is printed with the failed expectation.
        EXPECT_TRUE(created) << (created ? "" : created.error());
        state = *created;
        app.emit = recorder();
        // The window command itself is ignored; only the status it returns matters to these tests.
        app.window = [this](zcode::WindowCommand) -> core::Status { return window_result; };
    }
    // Dispatches as if from the named window; "main" is accepted, while another name such as
    // "payment" is refused with an error status before any message is sent.
    core::Status act(const Json& payload, const std::string& window = "main") {
        return zcode::dispatch_zcode_action(app, window, *state, payload);
    }
    // Reads back the password that login and register keep in the keychain, not in the settings
    // file.
    std::optional<std::string> saved_password() {
        return account::read_zcode_keychain("settings-password-v2");
    }

    zcode::AppHandle app;
    std::shared_ptr<zcode::AppState> state;
    core::Status window_result;
};

TEST_F(ZcodeHost, PageStartSendsItsMessagesInOrder) {
    // The action name is padded with spaces, so the dispatcher trims it; with nothing saved yet,
    // the settings message carries an empty username and password.
    ASSERT_TRUE(act(Json{{"action", " ui-ready "}}));
    auto sent = messages.all();
    ASSERT_GE(sent.size(), 5u);
    EXPECT_EQ(sent[0], Json::parse(R"({"type":"assets","appLogo":"app-logo.png","supportQr":"support-qr.png"})"));
    EXPECT_EQ(sent[1], Json::parse(R"({"type":"settings","baseUrl":"https://api.morvelpro.top","username":"",
        "password":"","appVersion":"1.0.2"})"));
    EXPECT_EQ(sent[2]["type"], "balance");
    EXPECT_EQ(sent[2]["loggedIn"], false);
    EXPECT_EQ(sent[3], Json::parse(R"({"type":"status","text":"登录后点击一键导入 API，自动配置八个分组及其模型。"})"));
    EXPECT_EQ(sent[4], Json::parse(R"({"type":"log","message":"Tamblin macOS 已就绪。","level":"ok"})"));
}

TEST_F(ZcodeHost, LoginStoresTheCleanAddressTheNameAndThePassword) {
    // Surrounding spaces, a trailing slash, a query and a fragment are all dropped from the saved
    // address, and the username is trimmed too.
    const std::string typed = "  " + relay.base_url() + "/?from=page#top  ";
    ASSERT_TRUE(act(Json{{"action", "login"}, {"baseUrl", typed}, {"username", " alice "}, {"password", "secret123"}}));
    // The saved file is exact two-space-indented JSON with no trailing newline and holds no
    // password.
    EXPECT_EQ(testsupport::read_file(data / "zcode/settings.json"),
              "{\n  \"baseUrl\": \"" + relay.base_url() + "\",\n  \"username\": \"alice\"\n}");
    EXPECT_EQ(saved_password(), "secret123");
    auto sent = messages.all();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0]["type"], "balance");
    EXPECT_EQ(sent[0]["loggedIn"], true);
    EXPECT_EQ(sent[1], Json::parse(R"({"type":"toast","message":"登录成功","error":false})"));
    // The refresh that follows runs on its own and sends the balance once it has it.
    EXPECT_TRUE(testsupport::wait_until([&] {
        for (const auto& m : messages.all())
            if (m.value("balanceText", "") == "$12.5") return true;
        return false;
    }, std::chrono::seconds(10)));

    // Signing out keeps the password and the settings; a login refused for its empty password keeps them too.
    messages.clear();
    ASSERT_TRUE(act(Json{{"action", "logout"}}));
    // Signing out sends a signed-out balance message and a log line, and leaves the keychain as it
    // was.
    EXPECT_EQ(messages.types(), (std::vector<std::string>{"balance", "log"}));
    EXPECT_EQ(saved_password(), "secret123");
    (void)act(Json{{"action", "login"}, {"baseUrl", relay.base_url()}, {"username", "alice"}, {"password", ""}});
    EXPECT_EQ(saved_password(), "secret123") << "a refused login changes nothing";
}

TEST_F(ZcodeHost, RegistrationEchoesTheUntrimmedPassword) {
    // The padded email is accepted by send-code, and the relay issues a code that register then
    // reads back with verification_code, so this call must come first.
    const Json code_request{{"action", "send-code"}, {"baseUrl", relay.base_url()}, {"email", " b@example.test "}};
    ASSERT_TRUE(act(code_request));
    EXPECT_EQ(messages.all().back(), Json::parse(R"({"type":"toast","message":"验证码已发送，请查收邮箱","error":false})"));
    messages.clear();
    ASSERT_TRUE(act(Json{{"action", "register"}, {"baseUrl", relay.base_url()}, {"username", "bob"},
                         {"password", " pw-123456"}, {"email", "b@example.test"},
                         {"verificationCode", relay.verification_code("b@example.test")}, {"affCode", ""}}));
    auto sent = messages.all();
    ASSERT_GE(sent.size(), 3u);
    // Unlike the username at login, the password's leading space is kept both in the echo and in
    // the keychain.
    EXPECT_EQ(sent[0], Json::parse(R"({"type":"register-ok","username":"bob","password":" pw-123456"})"));
    EXPECT_EQ(sent[1]["type"], "balance");
    EXPECT_EQ(sent[2], Json::parse(R"({"type":"toast","message":"注册成功，已自动登录","error":false})"));
    EXPECT_EQ(saved_password(), " pw-123456");
}

TEST_F(ZcodeHost, FailuresArePageMessagesAndTheCallSucceeds) {
    // A refused sign-in: status, error toast and log line; nothing saved.
    ASSERT_TRUE(act(Json{{"action", "login"}, {"baseUrl", relay.base_url()}, {"username", "alice"}, {"password", "wrong-pw"}}));
    // A refused sign-in still returns success to the caller; the failure reaches the page as a
    // status, an error toast and a log line that carry the same message.
    EXPECT_EQ(messages.types(), (std::vector<std::string>{"status", "toast", "log"}));
    EXPECT_EQ(messages.all()[0]["text"], "操作未完成，请查看提示后重试。");
    EXPECT_EQ(messages.all()[1]["error"], true);
    EXPECT_EQ(messages.all()[1]["message"], messages.all()[2]["message"]);
    EXPECT_FALSE(std::filesystem::exists(data / "zcode/settings.json"));

    struct Case {
        Json payload;
        std::vector<std::string> types;
        const char* text;
    };
    // Each case pairs a payload with the exact sequence of message types it sends and the text of
    // its last message, the log line.
    const std::vector<Case> cases = {
        {Json{{"action", "login"}, {"baseUrl", "ftp://relay.test"}}, {"status", "toast", "log"}, "服务地址必须是 HTTP 或 HTTPS。"},
        {Json{{"action", "open-logs"}}, {"status", "toast", "log"}, "未识别的操作。"},
        {Json{{"action", "refresh-balance"}}, {"status", "toast", "log"}, "请先登录。"},
        // A long operation is bracketed and marks its step as failed (signed out, it stops at once).
        {Json{{"action", " reset-api-profiles "}},
         {"launcher-operation", "step", "launcher-operation", "step", "status", "toast", "log"},
         "请先登录。"},
    };
    // After the loop, messages holds only the last case's output, the reset action, which the step
    // checks below read.
    for (const auto& c : cases) {
        messages.clear();
        ASSERT_TRUE(act(c.payload));
        EXPECT_EQ(messages.types(), c.types) << c.payload;
        EXPECT_EQ(messages.all().back()["message"], c.text) << c.payload;
    }
    // The reset action reports its progress under the step id import-api: first running, then
    // error.
    EXPECT_EQ(messages.all()[1], Json::parse(R"({"type":"step","id":"import-api","state":"running"})"));
    EXPECT_EQ(messages.all()[3], Json::parse(R"({"type":"step","id":"import-api","state":"error"})"));
    // The busy flag set for the long operation is cleared again when it fails.
    EXPECT_FALSE(state->busy_flag.load());

    // The window operation's own failure is the action's failure.
    messages.clear();
    // The failing status's own text becomes the page message.
    window_result = core::fail("无法最大化");
    ASSERT_TRUE(act(Json{{"action", "window-maximize"}}));
    EXPECT_EQ(messages.all().back()["message"], "无法最大化");
}

TEST_F(ZcodeHost, WrongWindowAndBusyGate) {
    auto refused = act(Json{{"action", "logout"}}, "payment");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "此窗口不能执行本地操作。");
    EXPECT_TRUE(messages.all().empty());

    // Setting the flag by hand stands for a long operation in progress; start-zcode is then
    // answered with a single non-error toast and does not touch the flag.
    state->busy_flag.store(true);
    ASSERT_TRUE(act(Json{{"action", "start-zcode"}}));
    EXPECT_EQ(messages.all(), std::vector<Json>{Json::parse(R"({"type":"toast","message":"正在处理，请稍候。","error":false})")});
    EXPECT_TRUE(state->busy_flag.load()) << "the running operation keeps its flag";
    messages.clear();
    // clear-logs is not held back by the busy flag and sends no message.
    ASSERT_TRUE(act(Json{{"action", "clear-logs"}})) << "short actions run beside a long one";
    EXPECT_TRUE(messages.all().empty());
}

TEST(ZcodeSettings, ReadLeniently) {
    testsupport::TempDir dir;
    const auto file = dir / "settings.json";
    // A JSON object or a two-element array is read; an unknown key is ignored; a non-string
    // baseUrl, text after the JSON, or a malformed array gives the defaults for both fields, even
    // when username itself was valid.
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases = {
        {R"({"baseUrl":"https://a.test","username":"ann","extra":1})", {"https://a.test", "ann"}},
        {R"({"username":"ann"})", {"https://api.morvelpro.top", "ann"}},
        {R"(["https://b.test","bo"])", {"https://b.test", "bo"}},
        {R"({"baseUrl":5,"username":"ann"})", {"https://api.morvelpro.top", ""}},
        {R"({"baseUrl":"https://a.test"} x)", {"https://api.morvelpro.top", ""}},
        {"[1]", {"https://api.morvelpro.top", ""}},
    };
    for (const auto& [text, expected] : cases) {
        testsupport::write_file(file, text);
        auto s = zcode::load_zcode_settings(file);
        EXPECT_EQ(std::make_pair(s.base_url, s.username), expected) << text;
    }
    // A missing file gives the default address.
    EXPECT_EQ(zcode::load_zcode_settings(dir / "missing.json").base_url, "https://api.morvelpro.top");
}

// A pipe or a folder at the settings path gives the defaults at once instead of blocking the start.
TEST(ZcodeSettings, WhatIsNotARegularFileGivesTheDefaultsWithoutBlocking) {
    testsupport::TempDir dir;
    // Opening a FIFO for reading blocks until a writer appears, so this case would hang if the
    // loader opened the path without first checking its type.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    std::filesystem::create_directories(dir / "folder.json");
    for (const char* name : {"fifo.json", "folder.json"}) {
        auto s = zcode::load_zcode_settings(dir / name);
        EXPECT_EQ(s.base_url, "https://api.morvelpro.top") << name;
        EXPECT_EQ(s.username, "") << name;
    }
}

// The settings go through a temporary file of the ZCode side's own name beside them: watched as
// it is made, and gone afterwards.
TEST(ZcodeSettings, SavedThroughATemporaryFileOfItsOwnName) {
    testsupport::TempDir dir;
    // Non-blocking, so the read loop below ends once the queued events are drained instead of
    // waiting for more.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Only creations are watched; the test expects exactly one, the temporary file, so
    // settings.json itself must not be created directly in the folder.
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
    ASSERT_TRUE(zcode::save_zcode_settings(dir / "settings.json", zcode::Settings{"https://a.test", "ann"}));
    std::vector<std::string> created;
    // Aligned for inotify_event because events are read in place from this buffer.
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            if (event->len) created.emplace_back(event->name);
            // Each event is its fixed header followed by len bytes of name, so this steps to the
            // next one.
            p += sizeof(inotify_event) + event->len;
        }
    ::close(watch);
    ASSERT_EQ(created.size(), 1u);
    // rfind with position 0 is a starts-with test: the name begins with a dot and the settings
    // file's name, and ends in ".tmp".
    EXPECT_EQ(created[0].rfind(".settings.json.tamblin-", 0), 0u) << created[0];
    EXPECT_EQ(created[0].substr(created[0].size() - 4), ".tmp");
    EXPECT_EQ(testsupport::read_file(dir / "settings.json"),
              "{\n  \"baseUrl\": \"https://a.test\",\n  \"username\": \"ann\"\n}");
    // The temporary file does not remain after the save.
    EXPECT_FALSE(std::filesystem::exists(dir / created[0]));
}

}  // namespace
}  // namespace panelstest
