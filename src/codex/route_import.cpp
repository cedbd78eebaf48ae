/*
 * Imports the relay account's route keys into the route vault and reports progress to the page.
 * import_api_routes sends the start messages, then takes the account lock and the vault mutex and
 * hands both states to import_locked. import_locked fetches the tokens with the fixed eight-row
 * table, builds profiles under the account's base URL plus "/v1", and then either replaces or
 * merges the vault's profiles before saving. Log lines gathered under the locks go out only after
 * the locks are released and only on success, followed by a vault snapshot and the done messages.
 */
#include "codex/route_import.hpp"

#include <mutex>

#include "account/route_import.hpp"
#include "account/store.hpp"
#include "codex/api_url.hpp"
#include "codex/page_messages.hpp"
#include "codex/unicode_text.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/sanitize.hpp"

namespace codex {

using core::Json;

namespace {

// Shared by two cases: a token text that route_key cannot read, and a profile list that does not
// come out at exactly eight. Either way import_locked returns before the vault is changed.
constexpr const char* kIncomplete = "没有拿到完整的 8 个 API 密钥，未保存令牌。";

// The page texts for one run. The start fields go out before the locks are taken, the done fields
// after a successful save, and fail_label with the failing progress message.
struct Wording {
    const char* start_label;
    const char* start_status;
    const char* done_label;
    const char* done_status;
    const char* done_toast;
    const char* fail_label;
};

// Import and reset runs differ only in these texts; import_api_routes picks one set by `reset`.
constexpr Wording kImportWording = {"导入 API", "正在导入 API…", "导入 API 完成", "导入完成",
                                    "API 已通过 macOS 钥匙串加密保存", "导入 API 失败"};
constexpr Wording kResetWording = {"重建 API", "正在重建 API…", "API 重建完成", "重建完成",
                                   "已重新导入 8 条 API", "API 重建失败"};

// Steps 3 to 12 of the import, with both locks held. Adds its log lines to `log`.
core::Status import_locked(account::AccountState& acct, VaultState& vault,
                           const core::HttpClient& client, bool reset,
                           std::vector<std::string>& log) {
    // The rules passed to import_route_tokens: the fixed route table, the Codex token body order,
    // and a reader that turns each token text into its key with account::route_key, failing with
    // kIncomplete when that gives nothing.
    const account::RouteImportRules rules{
        codex_route_table(), account::TokenBodyOrder::Codex,
        [](const std::string& text, const account::RouteRow&) -> core::Result<std::string> {
            if (auto key = account::route_key(text)) return *key;
            return core::fail(kIncomplete);
        }};
    // Only the error text is passed on. `log` may already hold lines, but import_api_routes
    // discards them on failure.
    auto imported = account::import_route_tokens(acct, client, rules, log);
    if (!imported) return core::fail(imported.error());

    // Trailing slashes are stripped before "/v1" is added, so a base of "x//" and a base of "x"
    // both become "x/v1".
    std::string base = acct.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    base += "/v1";
    std::vector<std::pair<std::string, std::string>> pairs;
    // Only the name and key of each imported route are kept, in the order import_route_tokens
    // returns them.
    for (const auto& route : *imported) pairs.emplace_back(route.name, route.key);

    auto route_base = normalize_api_url(base);
    if (!route_base) return core::fail(route_base.error());
    // codex_profiles_from_tokens skips empty names or keys and welfare names. Any count other than
    // eight, whether from fewer routes or from skipped ones, ends the import with nothing written.
    std::vector<Profile> fresh = codex_profiles_from_tokens(pairs, *route_base);
    if (fresh.size() != 8) return core::fail(kIncomplete);

    // A reset drops every profile the vault held before, so only the eight fresh ones remain.
    if (reset) {
        vault.profiles = fresh;
        // The reset rebuilds a stored record that does not parse: it may be written over now.
        if (!vault.store_read && vault.store_read.kind() == core::ErrorKind::Damaged) vault.store_read = {};
    } else {
        // A merge overwrites a profile with the same id in place, keeping its position, and
        // appends new ids at the end. Profiles that are absent from `fresh` stay.
        for (const auto& p : fresh) {
            if (Profile* old = find_profile(vault.profiles, p.id)) {
                *old = p;
            } else {
                vault.profiles.push_back(p);
            }
        }
    }
    // The current profile is kept if its id still exists after the change; otherwise the first
    // fresh profile takes its place. After a reset, an old id that is not among the eight is gone.
    const Profile* current = find_profile(vault.profiles, vault.current_profile_id);
    const std::string current_id = current ? current->id : fresh.front().id;
    // In official mode the current id is left alone, but last_api_profile_id still records the
    // chosen API route.
    if (!vault.official_mode) vault.current_profile_id = current_id;
    vault.last_api_profile_id = current_id;
    vault.retired_profile_needs_replacement = false;
    // Whatever save_vault_state returns becomes the result of the whole import.
    return save_vault_state(vault);
}

}  // namespace

// Built once, on the first call, as a function-local static, and shared by reference with every
// caller.
const std::vector<account::RouteRow>& codex_route_table() {
    static const std::vector<account::RouteRow> rows = {
        {"GPT-KESP-1", "K丨GPT-kesp-1"}, {"GPT-KESP-2", "K丨GPT-kesp-2"},
        {"GPT-KESP-3", "K丨GPT-kesp-3"}, {"GPT-KESP-4", "K丨GPT-kesp-4"},
        {"GPT-ZARN-1", "L丨GPT-Zarn-1"}, {"GPT-ZARN-2", "L丨GPT-Zarn-2"},
        {"GPT-ZARN-3", "L丨GPT-Zarn-3"}, {"GPT-ZARN-4", "L丨GPT-Zarn-4"},
    };
    return rows;
}

std::vector<Profile> codex_profiles_from_tokens(
    const std::vector<std::pair<std::string, std::string>>& tokens, const std::string& route_base) {
    std::vector<Profile> out;
    for (const auto& [name, key] : tokens) {
        // A token is skipped when either text is empty or when is_welfare_gpt_name accepts the
        // name; the rest keep their order.
        if (name.empty() || key.empty() || is_welfare_gpt_name(name)) continue;
        Profile p;
        // The id is derived from the untrimmed name, while the name, source_id and key are stored
        // trimmed.
        p.id = profile_id("account", name);
        p.name = std::string(unicode_trim(name));
        p.source = "Brisant";
        p.source_id = p.name;
        p.endpoint_url = route_base;
        // Every profile gets the default model, "high" effort and the same route_base as its
        // endpoint.
        p.model = kDefaultModel;
        p.reasoning_effort = "high";
        p.api_key = std::string(unicode_trim(key));
        out.push_back(std::move(p));
    }
    return out;
}

core::Status import_api_routes(const RouteImportContext& ctx, bool reset) {
    const Wording& w = reset ? kResetWording : kImportWording;
    // The wrapper checks ctx.emit, so an empty callback drops every message instead of calling
    // nothing.
    auto emit = [&](const Json& m) {
        if (ctx.emit) ctx.emit(m);
    };
    // These go out before the locks are taken, so the page shows progress while the import waits
    // for them.
    emit(step_message("import-api", "running"));
    emit(progress_message(w.start_label, 10, "读取账号令牌…", true, false, false));
    emit(status_message(w.start_status));

    std::vector<std::string> log;
    core::Status result;
    {
        // The account lock is taken first and the vault mutex second; this order matches the one
        // stated for callers.
        auto account = ctx.account.lock();
        std::lock_guard<std::mutex> vault_guard(ctx.vault.lock);
        result = import_locked(account.state(), ctx.vault.state, ctx.client, reset, log);
    }

    // On failure the collected log lines are not emitted; only the fail progress and the error
    // step go out.
    if (!result) {
        emit(progress_message(w.fail_label, 100, "请确认登录后重试", false, true, true));
        emit(step_message("import-api", "error"));
        return result;
    }
    for (const auto& line : log) emit(plain_log_message(line, "info"));
    // Runs after the locks are released and sends the vault's state to the page before the done
    // messages.
    vault_snapshot(ctx.vault, ctx.emit);
    emit(progress_message(w.done_label, 100, "", false, true, false));
    emit(step_message("import-api", "success"));
    emit(status_message(w.done_status));
    emit(toast_message(w.done_toast, false));
    return {};
}

}  // namespace codex
