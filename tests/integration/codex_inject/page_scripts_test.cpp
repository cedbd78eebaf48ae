// The injected scripts in headless Chromium on fake Codex pages, attached by the program's own
// DevTools client, with the bridge answered by the host against the fake relay.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "account/operations.hpp"
#include "codex/cdp_attach.hpp"
#include "codex/codex_start.hpp"
#include "codex/page_hooks.hpp"
#include "codex/page_monitor.hpp"
#include "core/json.hpp"
#include "harness.hpp"

namespace {

namespace fs = std::filesystem;
using core::Json;
using injecttest::page_eval;
using injecttest::page_wait;
using namespace std::chrono_literals;

// Reset by each attach. It is read from the test thread while the bridge's top-up callback adds to
// it, hence atomic.
std::atomic<int> topups{0};

// The threads fixture shows this id with an upper-case first group. The delete flow still removes
// the lower-case rollout file and index line.
constexpr const char* kFullThread = "0193ab12-3456-7def-8abc-def012345678";

// The shared fixture page with a composer and two thread rows.
fs::path codex_page() { return testsupport::source_path("tests/integration/codex_cdp/fixtures/codex-page.html"); }
// A page with one row for each row shape the delete tool reads.
fs::path threads_page() { return testsupport::source_path("tests/integration/codex_inject/fixtures/codex-threads.html"); }

std::string text_file(const fs::path& p) { return testsupport::read_file(p); }

TEST(InjectScripts, InjectedTextsAreTheEmbeddedAssets) {
    auto scripts = injecttest::embedded_scripts();
    EXPECT_EQ(scripts.bridge, text_file(testsupport::source_path("frontend/codex/inject/bridge.js")));
    EXPECT_EQ(scripts.composer_balance, text_file(testsupport::source_path("frontend/codex/inject/composer-balance.js")));
    EXPECT_EQ(scripts.thread_delete, text_file(testsupport::source_path("frontend/codex/inject/thread-delete.js")));
    // The joined script puts a line with a lone semicolon between the scripts, so each one ends as
    // its own statement.
    EXPECT_EQ(codex::page_script(scripts), scripts.bridge + "\n;\n" + scripts.composer_balance + "\n;\n" + scripts.thread_delete);

    // A loader that has every key except thread-delete.js.
    auto missing = codex::load_page_scripts([](std::string_view key) -> std::optional<std::string_view> {
        if (key == codex::kThreadDeleteScriptKey) return std::nullopt;
        return std::string_view("x");
    });
    ASSERT_FALSE(missing);
    // The error names the missing asset's path.
    EXPECT_NE(missing.error().find("/codex/inject/thread-delete.js"), std::string::npos);
}

// Chromium on a fake Codex page, the account signed in on the fake relay, and the page attached
// the way the program attaches Codex (bridge binding, new-document script, inject, push, verify).
class AttachedPage : public ::testing::Test {
protected:
    // Order matters: signing in first means the balance is ready when the scripts ask. Chromium
    // must be listening before attach_cdp_once connects to its port.
    void attach(const fs::path& page) {
        account.sign_in();
        account.state->codex_home = home.path();
        // Chromium's constructor returns only after the fixture page has loaded.
        chrome = std::make_unique<injecttest::Chromium>(page);
        topups = 0;
        // Installed for the whole process; it outlives the test, so it counts in a global.
        codex::install_page_enhancement(injecttest::embedded_scripts(), [] {
            ++topups;
            return core::Status{};
        });
        // The host's page_script is what the monitor and RetiresOlderPageTools inject later.
        host = codex::codex_attach_host(codex::AppHandle{}, *account.state);
        // The attach goes through the same steps as for the real app, on the test browser's port.
        auto s = codex::attach_cdp_once(host, static_cast<std::uint16_t>(chrome->port()));
        ASSERT_TRUE(s) << s.error();
        session = *s;
        // A document that commits after the attach gets the scripts as its new-document script.
        ASSERT_TRUE(injecttest::page_loaded(*session));
        // The thread-delete script's flag is checked because it comes last in the joined script.
        ASSERT_TRUE(page_wait(*session, "!!window.__codexLauncherThreadDeleteInstalled"));
    }
    void TearDown() override {
        // Skipped when attach failed before a session existed.
        if (session) codex::shutdown_cdp_session(*session);
    }
    const codex::CdpSession& page() const { return *session; }

    testsupport::TempDir home;
    injecttest::RelayAccount account;
    std::unique_ptr<injecttest::Chromium> chrome;
    codex::CodexAttachHost host;
    std::optional<codex::CdpSession> session;
};

// Reads the balance button's prefix, value, label and logged-in flag, its left neighbour, and the
// page's last stored balance text; it returns null when there is no button.
constexpr const char* kButtonState = R"((() => {
  const b = document.getElementById('codex-launcher-composer-balance');
  if (!b) return null;
  const prev = b.previousElementSibling;
  return {prefix: b.querySelector('.cl-balance-prefix').textContent,
          value: b.querySelector('.cl-balance-value').textContent,
          label: b.getAttribute('aria-label'), loggedIn: b.dataset.loggedIn,
          after: prev ? (prev.getAttribute('data-composer-navigation-target') || prev.tagName) : null,
          last: window.__codexLauncherLastBalance};
})())";

TEST_F(AttachedPage, BalanceButtonAndDeleteToolOnEachRow) {
    attach(codex_page());
    // The value text has a leading space after the "$:" prefix.
    ASSERT_TRUE(page_wait(page(), "document.querySelector('#codex-launcher-composer-balance .cl-balance-value')"
                                  ".textContent === ' 12.5'"));
    EXPECT_EQ(page_eval(page(), kButtonState),
              (Json{{"prefix", "$:"}, {"value", " 12.5"}, {"label", "余额 $: 12.5，点击打开 Morvel Pro 充值"},
                    {"loggedIn", "true"}, {"after", "access-mode"}, {"last", "$12.5"}}));

    // For each thread row, every delete button's thread id, label, title and parent class.
    Json rows = page_eval(page(), R"([...document.querySelectorAll('[data-app-action-sidebar-thread-row]')].map(r =>
        [...r.querySelectorAll('.codex-launcher-thread-delete')].map(b =>
          [b.dataset.threadId, b.getAttribute('aria-label'), b.title, b.parentElement.className])))");
    EXPECT_EQ(rows, Json::parse(R"([[["t1","删除任务","删除对话（含本地记录）","absolute right-0"]],
                                    [["t2","删除任务","删除对话（含本地记录）","absolute right-0"]]])"));

    // A click opens the top-up in the program's window through the bridge.
    page_eval(page(), "document.getElementById('codex-launcher-composer-balance').click()");
    // The click goes through the page bridge to the host's top-up callback, which counts in
    // topups.
    EXPECT_TRUE(testsupport::wait_until([&] { return topups.load() == 1; }, 5s));

    // Signed out: the host's push shows "--" and the page stores no balance text.
    account::account_logout(*account.state->account->lock());
    // Pushing is how a signed-out state reaches the page; nothing here waits for a page request.
    auto pushed = codex::push_balance_to_page(page(), *account.state->account);
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ(page_eval(page(), kButtonState),
              (Json{{"prefix", "$:"}, {"value", " --"}, {"label", "余额：未登录，点击打开 Morvel Pro 登录充值"},
                    {"loggedIn", "false"}, {"after", "access-mode"}, {"last", ""}}));
}

// The button takes the composer's look: the access control's font, and a text colour that
// contrasts with the background behind it.
TEST_F(AttachedPage, BalanceButtonFollowsTheComposerLook) {
    attach(codex_page());
    const std::string rgb = "document.getElementById('codex-launcher-composer-balance').style"
                            ".getPropertyValue('--cl-balance-rgb')";
    // The fixture's light composer gives black text.
    ASSERT_TRUE(page_wait(page(), rgb + " === '0,0,0'"));  // a light page
    // Darkens the form and enlarges the access control's font; the trailing 0 gives the evaluation
    // a plain value.
    page_eval(page(), "document.querySelector('form').style.background = 'rgb(20, 20, 24)'; "
                      "document.querySelector('[data-composer-navigation-target]').style.fontSize = '19px'; 0");
    // On the dark background the text turns white, and the button takes the control's new 19px
    // font.
    EXPECT_TRUE(page_wait(page(), rgb + " === '255,255,255'"));
    EXPECT_TRUE(page_wait(page(), "document.getElementById('codex-launcher-composer-balance').style.font"
                                  ".includes('19px')"));
}

// A balance answer that was asked for before a host push arrived does not overwrite the push.
TEST_F(AttachedPage, BalanceAnswerOlderThanAPushIsDropped) {
    attach(codex_page());
    // The script wraps the request function so balance requests stay pending until the test
    // resolves them. asked() calls requestBalance up to 60 times, 100 ms apart, until one request
    // is caught. A push of $1 arrives while the first request waits, and its late $999 answer must
    // be dropped. The second request starts after the push; its answer is wrapped in a data object
    // and is shown.
    Json shown = page_eval(page(), R"((async () => {
        const real = window.__codexLauncherRequest;
        const controller = window.__codexLauncherComposerBalance;
        const value = () => document.querySelector('#codex-launcher-composer-balance .cl-balance-value').textContent;
        let release = null;
        window.__codexLauncherRequest = (path, body, ms) =>
            path === '/balance/get' ? new Promise(r => { release = r; }) : real(path, body, ms);
        const asked = async () => {
            for (let i = 0; i < 60 && !release; i++) {
                controller.requestBalance();
                if (!release) await new Promise(r => setTimeout(r, 100));
            }
            const r = release; release = null; return r;
        };
        const out = [];
        let answer = await asked();
        window.__codexLauncherRenderBalance({loggedIn: true, balanceText: '$1'});
        answer({ok: true, loggedIn: true, balanceText: '$999'});
        await new Promise(r => setTimeout(r, 50));
        out.push(value());
        answer = await asked();
        answer({ok: true, data: {loggedIn: true, balanceText: '$7'}});
        await new Promise(r => setTimeout(r, 50));
        out.push(value());
        window.__codexLauncherRequest = real;
        return out; })())");
    // " 1" is the push that survived; " 7" is the later answer read from its data wrapper.
    EXPECT_EQ(shown, Json::parse(R"([" 1"," 7"])"));
}

TEST_F(AttachedPage, InjectingAgainKeepsOneOfEach) {
    attach(codex_page());
    // Marks the callback map and keeps the controller, to show that injecting again keeps both
    // objects rather than replacing them.
    page_eval(page(), "window.__codexLauncherCallbacks.__mark = 'kept'; window.__keptController = "
                      "window.__codexLauncherComposerBalance; 0");
    // Requests through the real binding; an unknown path is answered, not dropped.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(page_eval(page(), "window.__codexLauncherRequest('/foo', {}, 5000)"),
                  Json::parse(R"({"ok":false,"error":"unsupported_path"})"));
    Json seq = page_eval(page(), "window.__codexLauncherSeq");
    ASSERT_TRUE(seq.is_number());
    ASSERT_GE(seq.get<int>(), 2);

    const std::string script = codex::page_script(injecttest::embedded_scripts());
    for (int i = 0; i < 2; ++i) {
        // Injected twice on top of the copy already on the page.
        auto r = codex::inject_page_script(page(), script);
        ASSERT_TRUE(r) << r.error();
    }
    // Time for a frame and a row scan, so any duplicates would already be in the DOM.
    testsupport::sleep_ms(200ms);  // a frame and a scan
    Json counts = page_eval(page(), R"(({
        buttons: document.querySelectorAll('#codex-launcher-composer-balance').length,
        balanceStyles: document.querySelectorAll('#codex-launcher-composer-balance-style').length,
        deleteStyles: document.querySelectorAll('#codex-launcher-thread-delete-style').length,
        perRow: [...document.querySelectorAll('[data-app-action-sidebar-thread-row]')].map(r =>
                  r.querySelectorAll('.codex-launcher-thread-delete').length),
        mark: window.__codexLauncherCallbacks.__mark,
        sameController: window.__keptController === window.__codexLauncherComposerBalance}))");
    // One button and one style element of each kind, one delete tool per row, and the same
    // callbacks and controller.
    EXPECT_EQ(counts, Json::parse(R"({"buttons":1,"balanceStyles":1,"deleteStyles":1,"perRow":[1,1],
                                      "mark":"kept","sameController":true})"));
    EXPECT_TRUE(codex::verify_page_mount(page()));

    // The numbering goes on from where it was.
    EXPECT_EQ(page_eval(page(), "window.__codexLauncherRequest('/foo', {}, 5000)")["error"], "unsupported_path");
    // The counter is larger than before the injections, so request ids did not restart.
    EXPECT_GT(page_eval(page(), "window.__codexLauncherSeq").get<int>(), seq.get<int>());
}

// The scripts also run as the new-document script, before the page has any element.
TEST_F(AttachedPage, NewDocumentGetsTheScriptsFromTheStart) {
    attach(codex_page());
    page_eval(page(), "window.__oldDocument = true");
    // A reload gives a new document, which gets only the new-document script.
    ASSERT_TRUE(codex::cdp_call(page(), "Page.reload", Json::object()));
    // The marker set on the old window is gone only once the new document is in place.
    ASSERT_TRUE(page_wait(page(), "!window.__oldDocument && document.readyState === 'complete'"));
    // One balance button, a delete tool on each of the two rows, and the delete style: the scripts
    // ran from the start of the new document.
    EXPECT_TRUE(page_wait(page(), "document.querySelectorAll('#codex-launcher-composer-balance').length === 1 && "
                                  "document.querySelectorAll('.codex-launcher-thread-delete').length === 2 && "
                                  "!!document.getElementById('codex-launcher-thread-delete-style')"));
    EXPECT_TRUE(codex::verify_page_mount(page()));
}

// Tools of older versions in the same document are retired when the scripts come in.
TEST_F(AttachedPage, RetiresOlderPageTools) {
    attach(codex_page());
    page_eval(page(), R"((() => {
        window.__codexLauncherComposerBalance.dispose();
        window.__codexLauncherComposerBalance = {version: 3, dispose() { window.__oldDisposed = true; }};
        window.__codexLauncherContextController = {dispose() { window.__contextDisposed = true; }};
        window.__codexLauncherContextState = {requestPending: false};
        for (const id of ['codex-launcher-context-bar', 'codex-launcher-usage-float']) {
            const e = document.createElement('div'); e.id = id; document.body.appendChild(e);
        }
        const badge = document.createElement('span'); badge.className = 'codex-launcher-usage-badge';
        document.body.appendChild(badge);
        return true; })())");
    // Injected with a plain evaluation, not a reload, so the older tools are still in the same
    // document.
    auto injected = codex::inject_page_script(page(), host.page_script);
    ASSERT_TRUE(injected) << injected.error();
    Json state = page_eval(page(), R"((() => {
        window.__codexLauncherContextState.requestPending = false;
        return {old: !!window.__oldDisposed, context: !!window.__contextDisposed,
                controller: window.__codexLauncherContextController,
                pending: window.__codexLauncherContextState.requestPending,
                version: window.__codexLauncherComposerBalance.version,
                leftovers: document.querySelectorAll('#codex-launcher-context-bar, #codex-launcher-usage-float, '
                                                     + '.codex-launcher-usage-badge').length,
                buttons: document.querySelectorAll('#codex-launcher-composer-balance').length}; })())");
    // Both old controllers were disposed, the context controller is now null, the leftover
    // elements are gone, and a version-4 controller owns the one button.
    EXPECT_EQ(state, Json::parse(R"({"old":true,"context":true,"controller":null,"pending":true,"version":4,
                                     "leftovers":0,"buttons":1})"));
}

TEST_F(AttachedPage, MonitorInjectsAgainWhenTheScriptsAreGone) {
    attach(codex_page());
    // The monitor stops when the published session is no longer this one, so this session is
    // published first.
    account.state->cdp_session.publish(page());
    // Removes the balance controller, the render function and the thread-delete flag, so the page
    // looks as if the scripts were never injected.
    page_eval(page(), R"((() => {
        window.__codexLauncherComposerBalance.dispose();
        delete window.__codexLauncherComposerBalance;
        delete window.__codexLauncherRenderBalance;
        delete window.__codexLauncherThreadDeleteInstalled;
        return true; })())");
    ASSERT_FALSE(codex::verify_page_mount(page()));
    // Without the render function the push fails with the widget-missing error, not a page
    // exception.
    auto gone = codex::push_balance_to_page(page(), *account.state->account);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), codex::kBalanceWidgetMissing);

    std::promise<codex::MonitorEnd> ended;
    auto end = ended.get_future();
    codex::PageMonitor monitor;
    monitor.state = account.state;
    monitor.session = page();
    monitor.page_script = host.page_script;
    // A 200 ms period makes the repair show within page_wait's limit.
    monitor.timing.period = 200ms;
    monitor.on_end = [&](codex::MonitorEnd why) { ended.set_value(why); };
    codex::monitor_page_session(std::move(monitor));

    // The monitor injected again, and the balance was pushed into the new button.
    EXPECT_TRUE(page_wait(page(), "!!window.__codexLauncherThreadDeleteInstalled && "
                                  "document.querySelectorAll('#codex-launcher-composer-balance').length === 1 && "
                                  "document.querySelector('#codex-launcher-composer-balance .cl-balance-value')"
                                  ".textContent === ' 12.5'"));
    EXPECT_TRUE(codex::verify_page_mount(page()));

    // Closing the published session ends the monitor with SessionChanged.
    codex::close_cdp_session(account.state->cdp_session);
    // The session was closed above, so TearDown must not shut it down a second time.
    session.reset();
    ASSERT_EQ(end.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(end.get(), codex::MonitorEnd::SessionChanged);
}

TEST_F(AttachedPage, DeleteToolReadsEveryRowShape) {
    attach(threads_page());
    ASSERT_TRUE(page_wait(page(), "!!document.querySelector('#row-session .codex-launcher-thread-delete')"));
    // Maps each row's id to its one delete tool's thread id, or to the tool count when the row has
    // none or several.
    Json ids = page_eval(page(), R"(Object.fromEntries([...document.querySelectorAll('nav > div')].map(r => {
        const b = r.querySelectorAll('.codex-launcher-thread-delete');
        return [r.id, b.length === 1 ? b[0].dataset.threadId : b.length];
    })))");
    // The thread id is read from several row shapes, and the case of the full id is kept. Rows
    // without an id or without a rail get no tool.
    EXPECT_EQ(ids, Json::parse(R"({"row-full":"0193AB12-3456-7def-8abc-def012345678","row-slash":"abc",
        "row-thread":"def","row-conversation":"c1","row-session":"s1","row-noid":0,"row-norail":0})"));
    EXPECT_EQ(page_eval(page(), "document.querySelector('#row-full .codex-launcher-thread-delete').dataset.threadTitle"),
              "Full id");
    EXPECT_EQ(page_eval(page(), "document.querySelector('#row-slash .codex-launcher-thread-delete').dataset.threadTitle"),
              "Slash prefix rowP");
    // Without a rail the button goes next to the pin button.
    EXPECT_EQ(page_eval(page(), "document.querySelector('#row-thread .codex-launcher-thread-delete')"
                                ".previousElementSibling.getAttribute('aria-label')"),
              "置顶");
    // The balance button follows the access control's own wrapper, found from a rich-text editor.
    EXPECT_EQ(page_eval(page(), kButtonState)["after"], "SPAN");
}

TEST_F(AttachedPage, ThreadDeleteFlowThroughTheBridge) {
    // The rollout file is three date directories deep; deletion still finds it by thread id.
    fs::path session_file = home / (std::string("sessions/2025/01/01/rollout-") + kFullThread + ".jsonl");
    fs::create_directories(session_file.parent_path());
    testsupport::write_file(session_file, "{}\n");
    testsupport::write_file(home / "session_index.jsonl",
                            std::string("{\"id\":\"") + kFullThread + "\"}\n{\"id\":\"keep\"}\n");
    attach(threads_page());
    ASSERT_TRUE(page_wait(page(), "!!document.querySelector('#row-full .codex-launcher-thread-delete')"));
    const std::string button = "document.querySelector('#row-full .codex-launcher-thread-delete')";
    const std::string overlays = "document.querySelectorAll('#codex-launcher-delete-confirm').length";

    // Cancel: nothing happens, and the page's own handlers never saw the click.
    page_eval(page(), button + ".click()");
    EXPECT_EQ(page_eval(page(), R"((() => { const o = document.getElementById('codex-launcher-delete-confirm');
        return [o.getAttribute('role'), o.getAttribute('aria-modal'), o.querySelector('.codex-launcher-delete-title').textContent,
                document.activeElement.textContent]; })())"),
              Json::parse(R"(["dialog","true","确定删除这个对话吗？","取消"])"));
    page_eval(page(), "document.querySelector('#codex-launcher-delete-confirm [data-cancel]').click()");
    EXPECT_EQ(page_eval(page(), overlays), 0);

    // Two clicks within 400 ms: one confirmation; Escape closes it.
    page_eval(page(), "window.__brisantDeleteConfirmAt = 0; " + button + ".click(); " + button + ".click()");
    EXPECT_EQ(page_eval(page(), overlays), 1);
    page_eval(page(), "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))");
    EXPECT_EQ(page_eval(page(), overlays), 0);
    // A pointerdown after the dialog closed must not delete anything on its own.
    page_eval(page(), button + ".dispatchEvent(new PointerEvent('pointerdown', {bubbles: true}))");
    EXPECT_TRUE(fs::exists(session_file));

    // Confirm: the host removes the local data, the row goes and Codex is told.
    page_eval(page(), "window.__brisantDeleteConfirmAt = 0; " + button + ".click(); "
                      "document.querySelector('#codex-launcher-delete-confirm [data-confirm]').click()");
    // Confirming removes the row and sends the page three messages: archive, discard from cache,
    // and delete archived.
    ASSERT_TRUE(page_wait(page(), "!document.getElementById('row-full') && window.__sent.length === 3"));
    EXPECT_FALSE(fs::exists(session_file));
    EXPECT_EQ(testsupport::read_file(home / "session_index.jsonl"), "{\"id\":\"keep\"}\n");
    std::string id = "0193AB12-3456-7def-8abc-def012345678";
    EXPECT_EQ(page_eval(page(), "window.__sent"),
              (Json{{{"type", "archive-conversation"}, {"conversationId", id}, {"hostId", "local"}, {"source", "brisant-delete"}},
                    {{"type", "discard-conversation-from-cache"}, {"conversationId", id}},
                    {{"type", "delete-archived-conversation"}, {"conversationId", id}}}));
    // The row's own click and pointerdown handlers saw nothing through the whole flow.
    EXPECT_EQ(page_eval(page(), "[window.__rowClicks, window.__rowPointerDowns]"), Json::parse("[0,0]"));

    // A host refusal (not a whole thread id) still removes the row and tells Codex.
    page_eval(page(), "window.__brisantDeleteConfirmAt = 0; "
                      "document.querySelector('#row-thread .codex-launcher-thread-delete').click(); "
                      "document.querySelector('#codex-launcher-delete-confirm [data-confirm]').click()");
    // "def" is not a whole id, so the host deletes nothing. The page still removes the row and
    // sends its three messages.
    ASSERT_TRUE(page_wait(page(), "!document.getElementById('row-thread') && window.__sent.length === 6"));
    EXPECT_EQ(page_eval(page(), "window.__sent[3].conversationId"), "def");
}

// The bridge on its own, on a session without the program's binding: the page's errors.
TEST(PageBridgeScript, EndsEveryRequest) {
    // A bare session on a fresh browser, without the attach steps, so the binding can be added or
    // left out by hand.
    injecttest::Chromium chrome(codex_page());
    auto socket = codex::connect_cdp_socket(injecttest::page_ws_url(chrome.port()));
    ASSERT_TRUE(socket) << socket.error();
    std::mutex mutex;
    // Collected by the hook but never answered, which leaves the page to time out.
    std::vector<Json> calls;  // binding calls, never answered
    codex::CdpSessionHooks hooks;
    hooks.on_bridge_call = [&](const codex::CdpSession&, Json params) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(params));
    };
    codex::CdpSession s = codex::spawn_cdp_session(std::move(*socket), std::move(hooks));
    ASSERT_TRUE(codex::cdp_call(s, "Runtime.enable", Json::object()));
    ASSERT_TRUE(injecttest::page_loaded(s));
    // Only the bridge script is injected.
    ASSERT_TRUE(codex::inject_page_script(s, injecttest::embedded_scripts().bridge));

    // With no binding on the window, the request ends at once with binding_missing.
    EXPECT_EQ(page_eval(s, "window.__codexLauncherRequest('/balance/get', {}, 5000)"),
              Json::parse(R"({"ok":false,"error":"binding_missing"})"));

    ASSERT_TRUE(codex::cdp_call(s, "Runtime.addBinding", Json{{"name", "__codexLauncherBridge"}}));
    // The binding exists but nobody answers, so the 300 ms limit ends the request with
    // bridge_timeout.
    EXPECT_EQ(page_eval(s, "window.__codexLauncherRequest('/thread/delete', {threadId: 'x'}, 300)"),
              Json::parse(R"({"ok":false,"error":"bridge_timeout"})"));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0]["name"], "__codexLauncherBridge");
        Json request = Json::parse(calls[0]["payload"].get<std::string>());
        // The id is the request counter as text; the earlier binding_missing request used 1.
        EXPECT_EQ(request["id"], "2");
        EXPECT_EQ(request["path"], "/thread/delete");
        EXPECT_EQ(request["payload"], Json::parse(R"({"threadId":"x"})"));
        EXPECT_TRUE(request["ts"].is_number());
    }

    // Answers the host or a window message may give, each for the request just made.
    const std::string ask = "const p = window.__codexLauncherRequest('/x', null, 3000); "
                            "const id = String(window.__codexLauncherSeq); ";
    struct Case {
        const char* answer;
        const char* result;
    };
    // Answers may be JSON text or an object: a result is taken from them, a missing result gives
    // the whole answer, a null result gives the empty error, and a window message also works.
    // Unreadable text and an unknown id are ignored, so that request times out.
    const Case cases[] = {
        {"window.__codexLauncherResolve(JSON.stringify({id, result: {ok: true, n: 1}}));", R"({"ok":true,"n":1})"},
        {"window.__codexLauncherResolve({id, foo: 1});", nullptr},  // no result: the whole answer
        {"window.__codexLauncherResolve(JSON.stringify({id, result: null}));", R"({"ok":false,"error":"empty"})"},
        {"window.postMessage({type: 'codex-launcher-bridge-result', id, result: {via: 'message'}}, '*');",
         R"({"via":"message"})"},
        {"window.__codexLauncherResolve('{'); window.__codexLauncherResolve(JSON.stringify({id: 'nope', result: 1}));",
         R"({"ok":false,"error":"bridge_timeout"})"},
    };
    for (const auto& c : cases) {
        Json r = page_eval(s, "(async () => { " + ask + c.answer + " return await p; })()");
        if (c.result) {
            EXPECT_EQ(r, Json::parse(c.result)) << c.answer;
        } else {
            EXPECT_EQ(r["foo"], 1) << r.dump();
            EXPECT_TRUE(r["id"].is_string()) << r.dump();
        }
    }
    // Every request ended, whether answered or timed out, and left no callback behind.
    EXPECT_EQ(page_eval(s, "window.__codexLauncherCallbacks.size"), 0);
    codex::shutdown_cdp_session(s);
}

}  // namespace
