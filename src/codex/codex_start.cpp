#include "codex/codex_start.hpp"

#include <mutex>
#include <optional>

#include "codex/app_state.hpp"
#include "codex/codex_files.hpp"
#include "codex/config_file.hpp"
#include "codex/model_catalog.hpp"
#include "codex/route_models.hpp"
#include "codex/settings_file.hpp"
#include "codex/vault.hpp"
#include "core/files.hpp"
#include "core/json.hpp"

namespace codex {

namespace fs = std::filesystem;

namespace {

std::mutex enhancement_lock;
PageEnhancement installed_enhancement;

// Reads the route under the vault lock: none in official mode or when the current id names no
// route; an error when a retired built-in route was removed and nothing replaced it.
core::Result<std::optional<Profile>> current_route(SharedVault& vault) {
    std::lock_guard lock(vault.lock);
    const VaultState& v = vault.state;
    if (v.official_mode) return std::optional<Profile>();
    if (const Profile* p = find_profile(v.profiles, v.current_profile_id)) return std::optional<Profile>(*p);
    if (v.retired_profile_needs_replacement) return core::fail(kRetiredRouteNotReplaced);
    return std::optional<Profile>();
}

// Writes Codex's files for the mode the vault is in (under the vault lock).
core::Status write_codex_configuration(AppState& state, const std::optional<RouteWithModels>& route) {
    std::lock_guard lock(state.vault.lock);
    const VaultState& v = state.vault.state;
    const fs::path home = v.codex_home.empty() ? state.codex_home : v.codex_home;
    if (v.official_mode) return apply_official_mode(v, /*restore=*/false);
    if (route) return apply_api_mode(home, *route);
    // No route and not official: keep the user's configuration, only pin the default model.
    if (auto made = core::ensure_dir(home); !made) return made;
    auto config = read_codex_config(home);
    if (!config) return core::fail(config.error());
    ConfigEdit edit;
    add_default_model(edit);
    auto text = edit_codex_config(*config, edit, home / "config.toml");
    if (!text) return core::fail(text.error());
    return core::write_atomic(home / "config.toml", *text);
}

}  // namespace

void set_page_enhancement(PageEnhancement enhancement) {
    std::lock_guard lock(enhancement_lock);
    installed_enhancement = std::move(enhancement);
}

PageEnhancement page_enhancement() {
    std::lock_guard lock(enhancement_lock);
    return installed_enhancement;
}

CodexAttachHost codex_attach_host(const AppHandle& app, AppState& state) {
    const PageEnhancement e = page_enhancement();
    std::shared_ptr<AppState> owner = state.shared_from_this();
    CodexAttachHost host;
    host.cdp_session = &state.cdp_session;
    host.codex_app_path = &state.codex_app_path;
    // The session task keeps its hooks (and so the slot inside the module state) until it
    // ends, which may be after the attach has returned: the status hook holds the state.
    host.send_status = [app, owner](const std::string& text) { send_codex_status(app, text); };
    host.write_log = [app](const std::string& text, const std::string& level) { write_codex_log(app, text, level); };
    if (e.page_script) host.page_script = e.page_script();
    if (e.push_balance) {
        host.push_balance = [app, owner, push = e.push_balance](const CdpSession& s) { return push(app, *owner, s); };
    }
    if (e.start_monitor) {
        host.start_monitor = [app, owner, start = e.start_monitor](const CdpSession& s) { start(app, owner, s); };
    }
    if (e.bridge_request) {
        // The session outlives nothing of the attach: it holds the module state by its owner.
        host.on_bridge_call = [app, owner, bridge = e.bridge_request](const CdpSession& s, core::Json params) {
            bridge(app, owner, s, std::move(params));
        };
    }
    return host;
}

core::Status stop_codex(AppState& state) { return stop_codex(state.cdp_session, state.codex_app_path); }

core::Status start_codex(const AppHandle& app, AppState& state, const core::Json& payload, bool restart,
                         bool prepared) {
    return start_codex(app, state, payload, restart, prepared, StopTiming{}, AttachTiming{});
}

core::Status start_codex(const AppHandle& app, AppState& state, const core::Json& payload, bool restart,
                         bool prepared, const StopTiming& stop_timing, const AttachTiming& attach_timing) {
    send_codex_status(app, restart ? kStatusRestarting : kStatusStarting);

    if (!prepared) {
        auto route = current_route(state.vault);
        if (!route) return core::fail(route.error());
        auto refreshed = refresh_route_models(*route);
        if (!refreshed) return core::fail(refreshed.error());
        if (auto stopped = stop_codex(state.cdp_session, state.codex_app_path, stop_timing); !stopped) return stopped;
        if (auto written = write_codex_configuration(state, *refreshed); !written) return written;
    }

    std::int64_t saved_port = 0;
    {
        std::lock_guard lock(state.settings_lock);
        saved_port = state.settings.debug_port;
    }
    const std::uint16_t port = requested_debug_port(payload, saved_port);

    CodexAttachHost host = codex_attach_host(app, state);
    host.timing = attach_timing;
    return launch_and_save_port(host, port, [&state](std::uint16_t used) -> core::Status {
        std::lock_guard lock(state.settings_lock);
        state.settings.debug_port = used;
        return save_codex_settings(state.settings_file(), state.settings);
    });
}

}  // namespace codex
