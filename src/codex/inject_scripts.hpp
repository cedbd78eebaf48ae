// The three scripts injected into Codex's page. They are front-end assets of the program; the
// application passes their plain texts in (the asset table lives above this layer), and the
// host injects exactly those bytes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace codex {

inline constexpr const char* kBridgeScriptKey = "/codex/inject/bridge.js";
inline constexpr const char* kComposerBalanceScriptKey = "/codex/inject/composer-balance.js";
inline constexpr const char* kThreadDeleteScriptKey = "/codex/inject/thread-delete.js";

struct PageScripts {
    std::string bridge;
    std::string composer_balance;
    std::string thread_delete;
};

// Looks the three scripts up by their asset keys (e.g. the application's plain-text table).
// Fails naming the first key the lookup does not know.
core::Result<PageScripts> load_page_scripts(
    const std::function<std::optional<std::string_view>(std::string_view key)>& lookup);

// The text installed for every new document and injected into the current one: bridge,
// composer balance, thread delete, joined by "\n;\n".
std::string page_script(const PageScripts& scripts);

}  // namespace codex
