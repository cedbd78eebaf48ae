// The embedded front-end files, looked up by their absolute path from the front-end root
// ("/index.html", "/codex/index.html", ...). Stored Brotli-compressed, identical files once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::assets {

struct Asset {
    std::string bytes;  // decompressed
    std::string mime;
};

// The file's bytes, or nothing for an unknown key.
std::optional<Asset> find(std::string_view key);
// Every key, sorted.
std::vector<std::string> keys();
// The stored copy a key points to (keys with equal content share one).
std::optional<std::size_t> storage_id(std::string_view key);
// The scripts injected into Codex's page, held as plain text byte for byte equal to their assets:
// "/codex/inject/bridge.js", "/codex/inject/composer-balance.js", "/codex/inject/thread-delete.js".
std::optional<std::string_view> plain_text(std::string_view key);

}  // namespace app::assets
