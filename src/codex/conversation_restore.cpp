#include "codex/conversation_restore.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <set>

#include "codex/conversation_archive.hpp"
#include "codex/session_files.hpp"
#include "core/json.hpp"
#include "core/unique_fd.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"

namespace codex {

namespace fs = std::filesystem;
using core::Json;
using core::sqlite::Database;
using core::sqlite::quote_identifier;

namespace {

constexpr const char* kOutside = "恢复路径越界。";

std::string fs_error_text(const std::error_code& ec) {
    return ec.category() == std::generic_category() || ec.category() == std::system_category()
               ? core::os_error_text(ec.value())
               : ec.message();
}

// The current text of a file that is about to be merged; its error is the system's.
core::Result<std::string> read_current_text(const fs::path& file) {
    errno = 0;
    auto text = core::read_file(file);
    if (!text) return core::fail(core::os_error_text(errno ? errno : EIO));
    if (core::utf8_valid(*text) != *text) return core::fail(file.filename().string() + " 不是有效的 UTF-8 文本。");
    return *text;
}

// Ordinary tables of a schema: no virtual tables, none of the tables a virtual table keeps its
// data in (written only through it, or its index breaks), and none of SQLite's own.
core::Result<std::vector<std::string>> ordinary_tables(Database& db, const std::string& schema) {
    auto list = db.prepare("PRAGMA " + schema + ".table_list");
    if (!list) return core::fail(list.error());
    std::vector<std::string> tables;
    std::vector<std::string> virtual_tables;
    for (;;) {
        auto row = list->step();
        if (!row) return core::fail(row.error());
        if (!*row) break;
        auto name = list->column_text(1);
        auto type = list->column_text(2);
        if (!name || !type) continue;
        if (*type == "virtual") virtual_tables.push_back(*name);
        if (*type == "table" && !name->starts_with("sqlite_")) tables.push_back(*name);
    }
    // Shadow tables are named after their virtual table; SQLite marks them only when it knows
    // the virtual table's module, so the name decides as well.
    std::erase_if(tables, [&](const std::string& t) {
        return std::any_of(virtual_tables.begin(), virtual_tables.end(),
                           [&](const std::string& v) { return t.starts_with(v + "_"); });
    });
    return tables;
}

core::Result<std::uint64_t> merge_attached(Database& db) {
    auto main_tables = ordinary_tables(db, "main");
    if (!main_tables) return core::fail(main_tables.error());
    auto backup_tables = ordinary_tables(db, "backupdb");
    if (!backup_tables) return core::fail(backup_tables.error());
    const std::set<std::string> current(main_tables->begin(), main_tables->end());
    std::uint64_t inserted = 0;
    for (const std::string& table : *backup_tables) {
        if (!current.count(table)) continue;
        auto ours = db.column_names("main", table);
        if (!ours) return core::fail(ours.error());
        auto theirs = db.column_names("backupdb", table);
        if (!theirs) return core::fail(theirs.error());
        const std::set<std::string> archived(theirs->begin(), theirs->end());
        std::string columns;
        for (const std::string& c : *ours) {
            if (!archived.count(c)) continue;
            if (!columns.empty()) columns += ",";
            columns += quote_identifier(c);
        }
        if (columns.empty()) continue;
        const std::string q = quote_identifier(table);
        if (auto ran = db.exec("INSERT OR IGNORE INTO main." + q + " (" + columns + ") SELECT " + columns +
                               " FROM backupdb." + q);
            !ran)
            return core::fail(ran.error());
        inserted += static_cast<std::uint64_t>(db.changes());
    }
    return inserted;
}

// A stale write-ahead log or journal beside a database file that is written anew would be
// replayed into it and corrupt it. Only called while Codex is stopped.
core::Status remove_stale_companions(const fs::path& database) {
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        std::error_code ec;
        fs::remove(database.string() + suffix, ec);
        if (ec) return core::fail(fs_error_text(ec));
    }
    return {};
}

}  // namespace

core::Result<std::vector<fs::path>> restore_candidates(const fs::path& backup_dir) {
    static const RE2 kName("(?i)^brisant-conversations-\\d{8}T\\d{6}Z-[a-f0-9-]+\\.zip$");
    struct Candidate {
        fs::path path;
        std::optional<fs::file_time_type> modified;
    };
    std::vector<Candidate> found;
    std::error_code ec;
    fs::directory_iterator it(backup_dir, ec);
    if (ec) return core::fail(fs_error_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        const std::string name = p.filename().string();
        if (core::utf8_valid(name) != name || !RE2::FullMatch(name, kName)) continue;
        std::error_code type_ec;
        if (!fs::is_regular_file(p, type_ec)) continue;
        std::error_code time_ec;
        auto t = fs::last_write_time(p, time_ec);
        found.push_back({p, time_ec ? std::nullopt : std::optional<fs::file_time_type>(t)});
    }
    std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        if (a.modified && b.modified) return *a.modified > *b.modified;
        return a.modified.has_value() && !b.modified.has_value();
    });
    std::vector<fs::path> out;
    for (auto& c : found) out.push_back(std::move(c.path));
    return out;
}

core::Result<fs::path> checked_restore_path(const fs::path& codex_home, std::string_view path) {
    std::string p(path);
    for (char& c : p)
        if (c == '\\') c = '/';
    if (!is_restorable_path(p)) return core::fail("恢复路径不在允许范围内。");
    const fs::path rel(p);
    if (p.starts_with("/") || rel.has_root_path()) return core::fail(kOutside);
    for (const auto& part : rel)
        if (part == ".." || part.has_root_path()) return core::fail(kOutside);
    // A folder on the way, or the file itself, that is a symbolic link would carry the write
    // out of Codex's folder.
    fs::path at = codex_home;
    for (const auto& part : rel) {
        if (part.empty() || part == ".") continue;
        at /= part;
        std::error_code ec;
        auto status = fs::symlink_status(at, ec);
        if (ec || !fs::exists(status)) break;
        if (fs::is_symlink(status)) return core::fail(kOutside);
    }
    return rel;
}

core::Result<std::uint64_t> merge_conversation_database(const fs::path& target, const fs::path& archived) {
    auto db = Database::open(target, Database::Mode::ReadWriteCreate);
    if (!db) return core::fail(db.error());
    {
        auto attach = db->prepare("ATTACH DATABASE ?1 AS backupdb");
        if (!attach) return core::fail(attach.error());
        if (auto bound = attach->bind_text(1, archived.string()); !bound) return core::fail(bound.error());
        if (auto ran = attach->step(); !ran) return core::fail(ran.error());
    }
    auto inserted = merge_attached(*db);
    if (!inserted) return inserted;
    if (auto detached = db->exec("DETACH DATABASE backupdb"); !detached) return core::fail(detached.error());
    return inserted;
}

core::Result<std::uint64_t> merge_global_state(const fs::path& target, std::string_view backup) {
    auto current_text = read_current_text(target);
    if (!current_text) return core::fail(current_text.error());
    // Either document not parsing (too deep counts) leaves the file as it is.
    auto current_doc = core::read_json(*current_text);
    auto archived_doc = core::read_json(core::utf8_valid(backup));
    if (!current_doc || !archived_doc || !current_doc->is_object() || !archived_doc->is_object()) return 0;
    Json& current = *current_doc;
    const Json& archived = *archived_doc;

    std::uint64_t added = 0;
    for (auto it = archived.begin(); it != archived.end(); ++it) {
        auto mine = current.find(it.key());
        if (mine == current.end()) {
            current[it.key()] = it.value();
            ++added;
        } else if (mine->is_object() && it.value().is_object()) {
            for (auto inner = it.value().begin(); inner != it.value().end(); ++inner) {
                if (mine->contains(inner.key())) continue;
                (*mine)[inner.key()] = inner.value();
                ++added;
            }
        }
    }
    if (added == 0) return 0;
    const std::string text = current.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    if (auto written = core::write_atomic(target, text); !written) return core::fail(written.error());
    return added;
}

core::Result<std::uint64_t> merge_session_index(const fs::path& target, std::string_view backup) {
    auto current_text = read_current_text(target);
    if (!current_text) return core::fail(current_text.error());
    std::set<std::string_view> present;
    for (std::string_view line : split_lines(*current_text))
        if (!line.empty()) present.insert(line);
    const std::string archived_text = core::utf8_valid(backup);
    std::vector<std::string_view> fresh;
    for (std::string_view line : split_lines(archived_text))
        if (!line.empty() && !present.count(line)) fresh.push_back(line);
    if (fresh.empty()) return 0;

    std::string_view kept = *current_text;
    while (!kept.empty() && std::string_view(" \t\n\r\f\v").find(kept.back()) != std::string_view::npos)
        kept.remove_suffix(1);
    std::string text(kept);
    text.push_back('\n');
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (i) text.push_back('\n');
        text.append(fresh[i]);
    }
    text.push_back('\n');
    if (auto written = core::write_atomic(target, text); !written) return core::fail(written.error());
    return fresh.size();
}

namespace {

// What the restore does with one manifest file, decided before anything is committed.
enum class Step { Write, MergeDatabase, MergeState, MergeIndex, Skip };

struct Staged {
    const ManifestFile* file = nullptr;
    Step step = Step::Skip;
    bool database = false;  // the conversation database, written anew
    // Strings rather than paths: one of these is held per file, and a path keeps its parts too.
    std::string target;
    std::string temp;  // the checked bytes, beside the target; empty for Skip
};

// What a restore has added to Codex's folder before it commits: temporary files and the folders
// made for them. Until the restore commits, all of it is removed again however it ends; the
// temporaries left after the commit (those not renamed) are removed as well.
class Staging {
public:
    explicit Staging(fs::path home) : home_(std::move(home)) {}
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    ~Staging() {
        for (const std::string& p : temps_) {
            std::error_code ec;
            fs::remove(p, ec);
        }
        if (committed_) return;
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
            std::error_code ec;
            fs::remove(*it, ec);  // only empty folders go
        }
    }

    // Creates the folders of `rel`'s parent below Codex's folder (and the folder itself) that do
    // not exist yet, remembering them.
    core::Status make_parents(const fs::path& rel) {
        std::vector<fs::path> chain{home_};
        for (const auto& part : rel.parent_path())
            if (!part.empty() && part != ".") chain.push_back(chain.back() / part);
        for (const fs::path& dir : chain) {
            // Links on the way were refused before; Codex's folder itself may be one.
            std::error_code ec;
            if (fs::is_directory(dir, ec)) continue;
            if (dir == home_) {
                if (auto made = core::ensure_dir(dir); !made) return made;
            } else if (!fs::create_directory(dir, ec)) {
                if (ec) return core::fail(fs_error_text(ec));
                continue;  // made meanwhile by someone else: not ours to remove
            }
            made_.push_back(dir);
        }
        return {};
    }

    // A new, empty temporary file, removed again with the others.
    core::Result<core::UniqueFd> create(const std::string& temp) {
        core::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!fd) return core::fail(core::os_error_text(errno));
        temps_.push_back(temp);
        return fd;
    }
    void also_remove(std::string p) { temps_.push_back(std::move(p)); }

    const std::vector<std::string>& temps() const { return temps_; }
    void commit() { committed_ = true; }

private:
    fs::path home_;
    std::vector<std::string> temps_;
    std::vector<fs::path> made_;
    bool committed_ = false;
};

Step step_for(const std::string& path, bool exists) {
    if (path == "state_5.sqlite") return exists ? Step::MergeDatabase : Step::Write;
    if (!exists) return Step::Write;
    if (path == ".codex-global-state.json") return Step::MergeState;
    if (path == "session_index.jsonl") return Step::MergeIndex;
    return Step::Skip;
}

// Inflates every listed file once into a temporary file beside its target, checking its length
// and SHA-256 on the way (an existing conversation file that stays is only checked). Nothing in
// Codex's folder is replaced here.
core::Result<std::vector<Staged>> stage_files(const fs::path& codex_home, const BackupArchive& archive,
                                              Staging& staging) {
    std::vector<Staged> staged;
    for (const ManifestFile& f : archive.manifest().files) {
        auto rel = checked_restore_path(codex_home, f.path);
        if (!rel) return core::fail(rel.error());
        Staged s;
        s.file = &f;
        s.target = (codex_home / *rel).native();
        std::error_code ec;
        const std::string path = rel->lexically_normal().generic_string();
        s.step = step_for(path, fs::exists(s.target, ec));
        s.database = path == "state_5.sqlite";
        staged.push_back(std::move(s));
    }
    for (Staged& s : staged) {
        if (s.step == Step::Skip) {
            if (auto ok = archive.check(*s.file, -1); !ok) return core::fail(ok.error());
            continue;
        }
        const fs::path target(s.target);
        if (auto made = staging.make_parents(target.lexically_relative(codex_home)); !made)
            return core::fail(made.error());
        const fs::path folder = target.parent_path();
        if (s.step == Step::MergeDatabase) {
            // Named like the database with the extension "backup-<uuid>.sqlite"; SQLite may add
            // its companions while the copy is attached.
            s.temp = (folder / (target.stem().string() + ".backup-" + core::uuid_v4() + ".sqlite")).native();
            for (const char* suffix : {"-wal", "-shm", "-journal"}) staging.also_remove(s.temp + suffix);
        } else {
            s.temp = (folder / ("." + target.filename().string() + ".restore-" + core::uuid_v4() + ".tmp")).native();
        }
        auto fd = staging.create(s.temp);
        if (!fd) return core::fail(fd.error());
        if (auto ok = archive.check(*s.file, fd->get()); !ok) return core::fail(ok.error());
        if (int err = fd->close()) return core::fail(core::os_error_text(err));
    }
    // The checked bytes reach the disk before any of them gets its name: one flush of the file
    // system instead of one per file.
    if (!staging.temps().empty()) {
        core::UniqueFd home(::open(codex_home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!home || ::syncfs(home.get()) != 0) return core::fail(core::os_error_text(errno));
    }
    return staged;
}

// Puts one checked file in place; the count it adds to `restored`, or nothing when it is skipped.
core::Result<std::optional<std::uint64_t>> commit_file(const Staged& s) {
    switch (s.step) {
        case Step::Write:
            if (s.database)
                if (auto cleared = remove_stale_companions(s.target); !cleared) return core::fail(cleared.error());
            if (auto moved = core::rename_no_replace(s.temp, s.target); !moved) return core::fail(moved.error());
            return std::optional<std::uint64_t>(1);
        case Step::MergeDatabase: {
            auto merged = merge_conversation_database(s.target, s.temp);
            if (!merged) return core::fail(merged.error());
            return std::optional<std::uint64_t>(*merged);
        }
        case Step::MergeState:
        case Step::MergeIndex: {
            auto bytes = core::read_file_status(s.temp);
            if (!bytes) return core::fail(bytes.error());
            auto merged = s.step == Step::MergeState ? merge_global_state(s.target, *bytes)
                                                     : merge_session_index(s.target, *bytes);
            if (!merged) return core::fail(merged.error());
            return std::optional<std::uint64_t>(*merged);
        }
        case Step::Skip:
            break;
    }
    return std::optional<std::uint64_t>();
}

}  // namespace

core::Result<Json> run_conversation_operation(const fs::path& codex_home, const fs::path& backup_dir,
                                              const RestoreProgress& progress,
                                              const std::function<void(const std::string&)>& notice) {
    auto report = [&](unsigned percent, std::string_view text) {
        if (progress) progress(percent, text);
    };
    if (auto made = core::ensure_dir(backup_dir); !made) return core::fail(made.error());
    auto candidates = restore_candidates(backup_dir);
    if (!candidates) return core::fail(candidates.error());
    if (candidates->empty()) return core::fail("没有找到可恢复的对话备份。");
    const fs::path& source = candidates->front();

    report(5, "正在验证备份…");
    auto archive = read_backup_archive(source);
    if (!archive) return core::fail(archive.error());
    // Every path is checked and every file inflated and checked before anything is replaced, so
    // a bad archive leaves Codex's folder as it was.
    Staging staging(codex_home);
    auto staged = stage_files(codex_home, *archive, staging);
    if (!staged) return core::fail(staged.error());

    Json safety = nullptr;
    auto current = collect_backup_files(codex_home);
    std::vector<std::string_view> temps(staging.temps().begin(), staging.temps().end());
    std::sort(temps.begin(), temps.end());
    std::erase_if(current, [&](const BackupFile& f) {
        return std::binary_search(temps.begin(), temps.end(), std::string_view(f.path.native()));
    });
    if (!current.empty()) {
        if (auto made = core::ensure_dir(backup_dir); !made) return core::fail(made.error());
        auto made_archive = create_backup_archive(current, backup_dir, kSafetyArchivePrefix, {}, notice);
        if (!made_archive) return core::fail(made_archive.error());
        safety = made_archive->path.string();
    }

    staging.commit();
    std::uint64_t restored = 0;
    std::uint64_t skipped = 0;
    const std::size_t n = staged->size();
    for (std::size_t i = 0; i < n; ++i) {
        const Staged& s = (*staged)[i];
        auto added = commit_file(s);
        if (!added) return core::fail(added.error());
        if (*added) restored += **added;
        else ++skipped;
        const double q = 85.0 * static_cast<double>(i + 1) / static_cast<double>(n);
        report(10 + static_cast<unsigned>(std::lround(q)), s.file->path);
    }
    report(100, "恢复完成");

    Json result = Json::object();
    result["backup"] = source.string();
    result["safetyBackup"] = safety;
    result["restored"] = restored;
    result["skipped"] = skipped;
    return result;
}

}  // namespace codex
