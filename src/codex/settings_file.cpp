/*
 * Builds a JSON object of the three settings and writes it with core::write_atomic. The replace
 * error handler turns invalid UTF-8 in the texts into replacement characters instead of throwing.
 */
#include "codex/settings_file.hpp"

#include "core/files.hpp"
#include "core/json.hpp"

namespace codex {

core::Status save_codex_settings(const std::filesystem::path& path, const Settings& settings) {
    core::Json j = core::Json::object();
    j["baseUrl"] = settings.base_url;
    j["username"] = settings.username;
    j["debugPort"] = settings.debug_port;
    return core::write_atomic(
        path, j.dump(2, ' ', false, core::Json::error_handler_t::replace) + "\n");
}

}  // namespace codex
