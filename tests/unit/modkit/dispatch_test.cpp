// The module kit's dispatcher: the busy flag of exclusive actions and the launcher bracket.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/handle_action.hpp"
#include "core/json.hpp"
#include "modkit/actions.hpp"

namespace {

using core::Json;

// Page keeps every message the dispatcher sends to the page, in order; sink hands out a callback
// that appends the message and always reports success, with default text rules.
struct Page {
    std::vector<Json> messages;
    modkit::PageMessages sink() {
        return {[this](const Json& m) {
                    messages.push_back(m);
                    return core::Status{};
                },
                modkit::TextRules{}};
    }
};

TEST(ModkitDispatch, TheBusyFlagIsReleasedOnEveryPathAndASecondExclusiveActionIsRefused) {
    std::atomic<bool> busy{false};
    modkit::DispatchRules rules;
    rules.busy = &busy;
    rules.busy_text = "busy";
    rules.bracket = modkit::Bracket::WithAction;
    std::vector<std::string> failures;
    // Records each reported failure as "name:error" and passes it on as a failed status, so the
    // cases can count exactly one report per failing run and none on success.
    rules.failed = [&](const modkit::ActionInfo& a, const std::string& error) {
        failures.push_back(std::string(a.name) + ":" + error);
        return core::Status(core::fail(error));
    };
    // Marked exclusive and in the Launcher group, so with Bracket::WithAction it takes the busy
    // flag and is wrapped in launcher-operation messages.
    const modkit::ActionInfo exclusive{"import-api", true, modkit::ActionGroup::Launcher};

    struct Case {
        const char* name;
        std::function<core::Status()> run;
        bool ok;
    } cases[] = {
        {"succeeds", [] { return core::Status{}; }, true},
        {"fails", [] { return core::Status(core::fail("no")); }, false},
        {"throws", []() -> core::Status { throw std::runtime_error("boom"); }, false},
    };
    // Each case checks that the flag is set while the action runs and is clear afterwards,
    // including when the action throws; the thrown error comes back as a failed result instead of
    // escaping.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Page page;
        failures.clear();
        bool inside = false;
        auto result = modkit::dispatch_action(page.sink(), rules, exclusive, [&] {
            inside = busy.load();
            return c.run();
        });
        EXPECT_EQ(result.ok(), c.ok);
        EXPECT_TRUE(inside);
        EXPECT_FALSE(busy.load());
        ASSERT_EQ(page.messages.size(), 2u);
        EXPECT_EQ(page.messages[0].dump(), R"({"type":"launcher-operation","busy":true,"action":"import-api"})");
        EXPECT_EQ(page.messages[1].dump(), R"({"type":"launcher-operation","busy":false,"action":"import-api"})");
        EXPECT_EQ(failures.size(), c.ok ? 0u : 1u);
    }

    // Held by another operation: an info toast, the call succeeds and nothing runs.
    busy = true;
    // The flag is already held, so the dispatcher sends only the busy_text toast (not an error),
    // returns success without running the action, and leaves the flag set for its holder.
    Page page;
    bool ran = false;
    EXPECT_TRUE(modkit::dispatch_action(page.sink(), rules, exclusive, [&] {
        ran = true;
        return core::Status{};
    }));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(busy.load());
    ASSERT_EQ(page.messages.size(), 1u);
    EXPECT_EQ(page.messages[0].dump(), R"({"type":"toast","message":"busy","error":false})");
    // A plain action does not touch the flag.
    EXPECT_TRUE(modkit::dispatch_action(page.sink(), rules, {"refresh-balance"}, [&] {
        // Built from a name alone, this action runs even though the flag is still held.
        ran = true;
        return core::Status{};
    }));
    EXPECT_TRUE(ran);
}

// The shell's launcher actions are the Launcher rows of the three modules' tables.
TEST(ModkitDispatch, LauncherActionsAreTheTablesLauncherRows) {
    for (const char* a : {"start-codex", "restart-codex", "start-zcode", "restart-zcode", "import-api",
                          "reset-api-profiles", "install-online", "install-apple-silicon", "download-zcode"})
        EXPECT_TRUE(app::is_launcher_action(a)) << a;
    // Actions from the same modules that are not launcher rows, and the empty name, are refused.
    for (const char* a : {"login", "select-route", "stop-inject", "window-minimize", "backup-conversations", ""})
        EXPECT_FALSE(app::is_launcher_action(a)) << a;
}

}  // namespace
