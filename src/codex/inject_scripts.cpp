/*
 * Fills PageScripts from the caller's asset lookup and joins the three texts into the single page
 * script.
 */
#include "codex/inject_scripts.hpp"

#include "codex/cdp_attach.hpp"

namespace codex {

core::Result<PageScripts> load_page_scripts(
    const std::function<std::optional<std::string_view>(std::string_view key)>& lookup) {
    PageScripts scripts;
    struct Slot {
        const char* key;
        std::string* text;
    };
    const Slot slots[] = {{kBridgeScriptKey, &scripts.bridge},
                          {kComposerBalanceScriptKey, &scripts.composer_balance},
                          {kThreadDeleteScriptKey, &scripts.thread_delete}};
    for (const auto& slot : slots) {
        // An empty lookup function counts as a lookup that knows no key, so the error then names
        // the first key, the bridge script.
        auto text = lookup ? lookup(slot.key) : std::nullopt;
        if (!text) return core::fail(std::string("缺少页面脚本 ") + slot.key + "。");
        *slot.text = std::string(*text);
    }
    return scripts;
}

std::string page_script(const PageScripts& scripts) {
    return join_page_scripts(scripts.bridge, scripts.composer_balance, scripts.thread_delete);
}

}  // namespace codex
