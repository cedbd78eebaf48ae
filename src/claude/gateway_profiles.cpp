/*
 * Holds the fixed table of six relay routes and the naming, id and file rules the importer and the
 * page share. Each route name maps to a fixed UUID, so a re-import rewrites the same profile files
 * and _meta.json entries. Other helpers read _meta.json, judge whether a profile file is a
 * complete gateway profile, check the relay's base address, build a profile's JSON from a key and
 * model list, and count how many table routes are imported.
 */
#include "claude/gateway_profiles.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <system_error>

#include "claude/app_state.hpp"
#include "core/crypto.hpp"
#include "core/curl_url.hpp"
#include "core/url.hpp"

namespace claude {

namespace fs = std::filesystem;
using core::Json;

namespace {

// The search resumes after the inserted text, so it is never scanned again; for example "N丨A"
// becomes "N 丨 A".
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Only ASCII letters change; other bytes, including multi-byte UTF-8, pass through as they are.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

const Json* text_member(const Json& object, std::string_view key) {
    const Json* v = core::json_get(object, key);
    return v && v->is_string() ? v : nullptr;
}

}  // namespace

// Order matters: fetch_routes and import_claude_routes pair imported routes with these rows by
// index.
const std::vector<account::RouteRow>& claude_route_table() {
    static const std::vector<account::RouteRow> rows = {
        {"N丨Cluade", "N丨Claude"},
        {"N丨Cluade-2", "N丨Claude-2"},
        {"N丨Cluade-3", "N丨Claude-3"},
        {"N丨Cluade-4", "N丨Claude-4"},
        {"N丨Claude-VOSK-1", "N丨Claude-VOSK-1"},
        {"N丨Claude-VOSK-2", "N丨Claude-VOSK-2"},
    };
    return rows;
}

std::string claude_spaced_name(std::string_view group) { return replace_all(std::string(group), "N丨", "N 丨 "); }

// Holds 20 names: the six token names, each group in both spellings, and two further names. Some
// repeat, which does no harm because callers only test membership or fill a set.
std::vector<std::string> claude_route_name_variants() {
    std::vector<std::string> names;
    for (const auto& row : claude_route_table()) names.emplace_back(row.token_name);
    for (const auto& row : claude_route_table()) {
        names.emplace_back(row.group);
        names.push_back(claude_spaced_name(row.group));
    }
    names.emplace_back("N丨Cluade-VOSK-1");
    names.emplace_back("N丨Cluade-VOSK-2");
    return names;
}

// Hashes a fixed prefix, a newline and the name with SHA-256 and takes the first 16 bytes. It
// reverses the bytes of the first three UUID fields, sets the version nibble to 5 and the variant
// bits to 10, and writes lowercase hex with dashes after bytes 4, 6, 8 and 10. The same name
// always gives the same 36-character id.
std::string claude_profile_uuid(std::string_view name) {
    const std::string d = core::sha256_raw("Ostrel\n" + std::string(name));
    auto b = [&](int i) { return static_cast<unsigned char>(d[static_cast<std::size_t>(i)]); };
    const unsigned char u[16] = {b(3),
                                 b(2),
                                 b(1),
                                 b(0),
                                 b(5),
                                 b(4),
                                 static_cast<unsigned char>(0x50 | (b(7) & 0x0F)),
                                 b(6),
                                 static_cast<unsigned char>(0x80 | (b(8) & 0x3F)),
                                 b(9),
                                 b(10),
                                 b(11),
                                 b(12),
                                 b(13),
                                 b(14),
                                 b(15)};
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[u[i] >> 4];
        out += digits[u[i] & 0x0F];
    }
    return out;
}

// Accepts 32 hex digits, or 36 characters with dashes at positions 8, 13, 18 and 23; hex digits of
// either case pass.
bool is_uuid_text(std::string_view text) {
    if (text.size() == 32) {
        for (char c : text)
            if (!is_hex(c)) return false;
        return true;
    }
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

// The id written as appliedId when the current one can't be kept.
std::string default_applied_profile_id() { return claude_profile_uuid("N丨Cluade-3"); }

// Falls back to an object with an empty entries array instead of failing.
core::Result<Json> read_claude_meta(const fs::path& library) {
    return read_json_object_or(library / "_meta.json", Json{{"entries", Json::array()}});
}

// A non-UUID id or an unreadable file counts as incomplete. Otherwise it needs provider "gateway",
// a non-empty base address and key, and a non-empty model array.
bool is_complete_gateway_profile(const fs::path& library, std::string_view id) {
    if (!is_uuid_text(id)) return false;
    auto profile = read_json_object_or(library / (std::string(id) + ".json"), Json::object());
    if (!profile) return false;
    const Json* provider = text_member(*profile, "inferenceProvider");
    const Json* base = text_member(*profile, "inferenceGatewayBaseUrl");
    const Json* key = text_member(*profile, "inferenceGatewayApiKey");
    const Json* models = core::json_get(*profile, "inferenceModels");
    return provider && provider->get<std::string>() == "gateway" && base && !base->get<std::string>().empty() &&
           key && !key->get<std::string>().empty() && models && models->is_array() && !models->empty();
}

// A group is missing when the answer is not an object, or the group's member is absent or null;
// any other value, even an empty one, counts as present.
std::vector<std::string> missing_claude_groups(const Json& groups) {
    std::vector<std::string> missing;
    for (const auto& row : claude_route_table()) {
        const Json* member = groups.is_object() ? core::json_get(groups, row.group) : nullptr;
        if (!member || member->is_null()) missing.emplace_back(row.group);
    }
    return missing;
}

// Format errors from core::normalize_service_url keep their text; any other failure becomes the
// HTTP or HTTPS message. curl_url_get reports success only when the part is present, so any user
// name or password refuses the address.
core::Result<std::string> normalize_claude_base_url(std::string_view text) {
    constexpr const char* kNotHttp = "服务地址必须为有效的 HTTP 或 HTTPS 地址。";
    auto normalized = core::normalize_service_url(text);
    if (!normalized) {
        if (normalized.error() == "服务地址格式无效。") return normalized;
        return core::fail(kNotHttp);
    }
    // A user name or password in the address would travel with every request to the gateway.
    core::CurlUrl url = core::make_curl_url();
    if (!url || curl_url_set(url.get(), CURLUPART_URL, normalized->c_str(), 0) != CURLUE_OK)
        return core::fail("服务地址格式无效。");
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
        char* raw = nullptr;
        if (curl_url_get(url.get(), part, &raw, 0) == CURLUE_OK) {
            curl_free(raw);
            return core::fail(kNotHttp);
        }
    }
    return normalized;
}

// "opus" is tested before "haiku", so a name holding both counts as opus. The test ignores ASCII
// case, and every other name is "sonnet"; for example "X-Haiku-1" gives "haiku".
std::string claude_model_tier(std::string_view model) {
    const std::string lower = lower_ascii(model);
    if (lower.find("opus") != std::string::npos) return "opus";
    if (lower.find("haiku") != std::string::npos) return "haiku";
    return "sonnet";
}

// The first model of each tier gets isFamilyDefault; later models of that tier lack the key. For
// example ["a-opus", "b", "c-opus"] marks a-opus and b.
Json gateway_profile(const std::string& base_url, const std::string& key, const std::vector<std::string>& models) {
    Json profile = Json::object();
    profile["inferenceProvider"] = "gateway";
    profile["inferenceGatewayBaseUrl"] = base_url;
    profile["inferenceGatewayApiKey"] = key;
    profile["inferenceCredentialKind"] = "static";
    profile["inferenceGatewayAuthScheme"] = "bearer";
    profile["modelDiscoveryEnabled"] = true;
    profile["modelPrefer1mContext"] = false;
    Json entries = Json::array();
    std::vector<std::string> tiers_seen;
    for (const auto& model : models) {
        Json entry = Json::object();
        entry["name"] = model;
        entry["labelOverride"] = model;
        entry["supports1m"] = false;
        entry["prefer1m"] = false;
        const std::string tier = claude_model_tier(model);
        entry["anthropicFamilyTier"] = tier;
        if (std::find(tiers_seen.begin(), tiers_seen.end(), tier) == tiers_seen.end()) {
            entry["isFamilyDefault"] = true;
            tiers_seen.push_back(tier);
        }
        entries.push_back(std::move(entry));
    }
    profile["inferenceModels"] = std::move(entries);
    return profile;
}

// Counts table rows whose UUID is listed in _meta.json and whose profile file is a regular file,
// so the result runs from 0 to 6; an unreadable meta gives 0.
int claude_imported_count(const fs::path& library) {
    auto meta = read_claude_meta(library);
    if (!meta) return 0;
    const Json* entries = core::json_get(*meta, "entries");
    if (!entries || !entries->is_array()) return 0;
    int count = 0;
    for (const auto& row : claude_route_table()) {
        const std::string id = claude_profile_uuid(row.token_name);
        bool listed = false;
        for (const auto& entry : *entries) {
            const Json* entry_id = text_member(entry, "id");
            if (entry_id && entry_id->get<std::string>() == id) listed = true;
        }
        std::error_code ec;
        if (listed && fs::is_regular_file(library / (id + ".json"), ec)) ++count;
    }
    return count;
}

}  // namespace claude
