#include "codex/thread_data.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>
#include <optional>
#include <system_error>
#include <vector>

#include "codex/session_files.hpp"
#include "codex/unicode_text.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace codex {
namespace fs = std::filesystem;
using core::Json;
using core::json_get;

namespace {

Json thread_missing() {
    Json j = Json::object();
    j["ok"] = false;
    j["error"] = "thread_missing";
    return j;
}

std::string fs_error_text(const std::error_code& ec) {
    return ec.category() == std::generic_category() || ec.category() == std::system_category()
               ? core::os_error_text(ec.value())
               : ec.message();
}

bool belongs(std::string_view name, const std::string& id) {
    if (id.empty()) return true;
    return unicode_lower(name).find(id) != std::string::npos;
}

bool file_belongs(const fs::path& file, const std::string& id) { return belongs(file.filename().native(), id); }

// The file name of a path text, and whether its extension (as std::filesystem gives it: from the
// last dot, a leading dot not counting) is exactly "jsonl".
std::string_view file_name(std::string_view path) { return path.substr(path.rfind('/') + 1); }
bool is_jsonl(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot) == ".jsonl";
}

// Whether an index line is the thread's own: its `id` member, sanitised like the page's id, is
// the id. A line that only mentions the id elsewhere (another thread's name or parent) is not.
bool index_line_names(std::string_view line, const std::string& id) {
    auto j = core::read_json(line);
    const Json* line_id = j ? json_get(*j, "id") : nullptr;
    return line_id && line_id->is_string() && sanitize_thread_id(line_id->get_ref<const std::string&>()) == id;
}

// The last `kSessionTailBytes` of the file as valid UTF-8 text, the partial first line dropped
// when the file is longer; nothing when it cannot be opened or read, or is not UTF-8. The file is
// opened once; its size comes from the open file.
std::optional<std::string> read_tail(const std::string& file) {
    core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_size < 0) return std::nullopt;
    const auto total = static_cast<std::uintmax_t>(st.st_size);
    const std::uintmax_t offset = total > kSessionTailBytes ? total - kSessionTailBytes : 0;
    std::string bytes(static_cast<std::size_t>(total - offset), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;  // shortened while being read: what is there is the tail
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    if (total > kSessionTailBytes) {
        std::size_t lf = bytes.find('\n');
        bytes.erase(0, lf == std::string::npos ? bytes.size() : lf + 1);
    }
    if (!core::utf8_is_valid(bytes)) return std::nullopt;
    return bytes;
}

// Whether a line can count at all. Both shapes take their context window from a member named
// "model_context_window" or "context_window", so a counting line holds "context_window" as it is
// or spells a letter of it with a \u escape; any other line is passed over without parsing it,
// which keeps a log with no usage in its tail about as cheap to look through as a text search.
bool may_count(std::string_view line) {
    return line.find("context_window") != std::string_view::npos || line.find("\\u") != std::string_view::npos;
}

struct LineUsage {
    std::uint64_t used = 0;
    std::uint64_t window = 0;
};

// The member `first`, else (only when it is missing) `second`, of an object.
const Json* member_or(const Json& object, std::string_view first, std::string_view second) {
    if (const Json* v = json_get(object, first)) return v;
    return json_get(object, second);
}

// What one session line says about the context, when it counts.
std::optional<LineUsage> line_usage(const Json& line) {
    const Json* payload = json_get(line, "payload");
    const Json& e = payload ? *payload : line;
    const Json* type = json_get(e, "type");
    LineUsage u;
    if (type && type->is_string() && type->get<std::string>() == "token_count") {
        const Json* info = json_get(e, "info");
        if (!info || !info->is_object()) return std::nullopt;
        const Json* usage = member_or(*info, "last_token_usage", "total_token_usage");
        if (!usage || !usage->is_object()) return std::nullopt;
        u.used = json_u64(member_or(*usage, "total_tokens", "total"));
        u.window = json_u64(member_or(*info, "model_context_window", "context_window"));
    } else {
        const Json* usage = json_get(e, "token_usage");
        if (!usage) usage = json_get(line, "token_usage");
        if (!usage) usage = json_get(line, "usage");
        if (!usage || !usage->is_object()) return std::nullopt;
        u.used = json_u64(member_or(*usage, "total_tokens", "total"));
        u.window = json_u64(member_or(*usage, "model_context_window", "context_window"));
    }
    if (u.window == 0) return std::nullopt;
    return u;
}

std::optional<LineUsage> file_usage(const std::string& file) {
    auto text = read_tail(file);
    if (!text) return std::nullopt;
    // The last counting line of the file wins: look from the end and stop at the first.
    auto lines = split_lines(*text);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (!may_count(*line)) continue;
        auto value = core::read_json(*line);
        if (!value) continue;
        if (auto u = line_usage(*value)) return u;
    }
    return std::nullopt;
}

}  // namespace

std::string sanitize_thread_id(std::string_view thread_id) {
    std::string lower = unicode_lower(thread_id);
    std::string out;
    for (char c : lower)
        if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) out.push_back(c);
    return out;
}

std::uint64_t json_u64(const Json* value) {
    if (!value) return 0;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        auto v = value->get<std::int64_t>();
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    if (!value->is_string()) return 0;
    const std::string& s = value->get_ref<const std::string&>();
    std::size_t i = !s.empty() && s[0] == '+' ? 1 : 0;
    if (i == s.size()) return 0;
    std::uint64_t n = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return 0;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - digit) / 10) return 0;
        n = n * 10 + digit;
    }
    return n;
}

Json thread_context_usage(const fs::path& codex_home, std::string_view thread_id) {
    const std::string id = sanitize_thread_id(thread_id);
    // One walk serves both the thread's own files and, when it has none, every session file: the
    // fall-back to the newest file of any thread (also for an id with nothing usable, so the page
    // is not told that the usage of some other thread is this one's) needs no second walk.
    // Names alone decide here; a file's time is read only once it is a candidate.
    std::vector<std::string> all;  // path texts: cheaper to keep than paths for a large tree
    std::vector<std::size_t> own;
    for (const char* folder : kSessionFolders) {
        for_each_regular_file(codex_home / folder, [&](const fs::path& file) {
            const std::string_view name = file_name(file.native());
            if (!is_jsonl(name)) return;
            if (!id.empty() && belongs(name, id)) own.push_back(all.size());
            all.push_back(file.native());
        });
    }
    const bool fallback = own.empty();
    struct Candidate {
        const std::string* path;
        std::optional<std::pair<std::time_t, long>> modified;  // seconds and nanoseconds
    };
    std::vector<Candidate> candidates;
    candidates.reserve(fallback ? all.size() : own.size());
    auto add = [&](const std::string& file) {
        struct stat st {};
        std::optional<std::pair<std::time_t, long>> modified;
        if (::stat(file.c_str(), &st) == 0) modified.emplace(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        candidates.push_back({&file, modified});
    };
    if (fallback) {
        for (const auto& file : all) add(file);
    } else {
        for (std::size_t i : own) add(all[i]);
    }
    // Newest first; files whose time cannot be read after all others; equal times in walk order.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.modified && b.modified) return *a.modified > *b.modified;
        return a.modified.has_value() && !b.modified.has_value();
    });
    for (const auto& c : candidates) {
        if (auto u = file_usage(*c.path)) {
            Json found = Json::object();
            found["ok"] = true;
            found["available"] = true;
            found["threadId"] = fallback ? std::string() : core::utf8_valid(thread_id);
            found["usedTokens"] = u->used;
            found["contextWindow"] = u->window;
            return found;
        }
    }
    Json none = Json::object();
    none["ok"] = true;
    none["available"] = false;
    return none;
}

core::Result<Json> delete_thread_data(const fs::path& codex_home, std::string_view thread_id) {
    std::string id = sanitize_thread_id(thread_id);
    std::size_t hex_digits = static_cast<std::size_t>(std::count_if(id.begin(), id.end(), [](char c) { return c != '-'; }));
    if (hex_digits < kThreadIdHexDigits) return thread_missing();

    std::uint64_t removed = 0;
    for (const char* folder : kSessionFolders) {
        fs::path dir = codex_home / folder;
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) continue;
        // Listed first, removed after: the walk does not see its own removals.
        std::vector<fs::path> doomed;
        for_each_regular_file(dir, [&](const fs::path& file) {
            if (file_belongs(file, id)) doomed.push_back(file);
        });
        for (const auto& file : doomed) {
            std::error_code rm;
            if (!fs::remove(file, rm) && rm) return core::fail(fs_error_text(rm));
            if (!rm) ++removed;
        }
    }

    fs::path index = codex_home / "session_index.jsonl";
    std::error_code ec;
    if (fs::exists(index, ec)) {
        auto text = core::read_file_status(index);
        if (!text) return core::fail(text.error());
        if (core::utf8_valid(*text) != *text) return core::fail("对话索引不是有效的 UTF-8 文本。");
        std::string kept;
        std::uint64_t dropped = 0;
        bool first = true;
        for (std::string_view line : split_lines(*text)) {
            if (index_line_names(line, id)) {
                ++dropped;
                continue;
            }
            if (!first) kept.push_back('\n');
            first = false;
            kept.append(line);
        }
        if (dropped > 0) {
            kept.push_back('\n');  // the kept lines joined by line feeds, and a final one
            if (auto w = core::write_atomic(index, kept); !w) return core::fail(w.error());
            removed += dropped;
        }
    }

    Json result = Json::object();
    result["ok"] = removed != 0;
    result["removed"] = removed;
    return result;
}

}  // namespace codex
