// Codex folders with conversation data, SQLite databases built for them, and archives checked
// from outside the program (Python's zipfile, zipinfo, unzip).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "test_support.hpp"

namespace convtest {

namespace fs = std::filesystem;
using core::Json;
using testsupport::read_file;
using testsupport::write_file;

inline void sql(const fs::path& db, const std::string& statements) {
    auto opened = core::sqlite::Database::open(db, core::sqlite::Database::Mode::ReadWriteCreate);
    ASSERT_TRUE(opened) << opened.error();
    auto ran = opened->exec(statements);
    ASSERT_TRUE(ran) << ran.error() << "\n" << statements;
}

// Each row of the query as its columns joined by "|".
inline std::vector<std::string> rows(const fs::path& db, const std::string& query) {
    std::vector<std::string> out;
    auto opened = core::sqlite::Database::open(db, core::sqlite::Database::Mode::ReadOnly);
    if (!opened) return {"error: " + opened.error()};
    auto stmt = opened->prepare(query);
    if (!stmt) return {"error: " + stmt.error()};
    for (;;) {
        auto row = stmt->step();
        if (!row) return {"error: " + row.error()};
        if (!*row) break;
        std::string line;
        for (int i = 0; i < stmt->column_count(); ++i) {
            if (i) line += "|";
            auto text = stmt->column_text(i);
            line += text ? *text : std::to_string(stmt->column_int(i));
        }
        out.push_back(line);
    }
    return out;
}

// A database in write-ahead-log mode as a stopped (killed) Codex leaves it: `committed` is in
// the database file, `pending` only in the -wal file beside it.
inline void wal_database(const fs::path& target, const std::string& committed, const std::string& pending) {
    testsupport::TempDir scratch;
    const fs::path db = scratch.path() / "state.sqlite";
    auto conn = core::sqlite::Database::open(db, core::sqlite::Database::Mode::ReadWriteCreate);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;" + committed +
                           "; PRAGMA wal_checkpoint(TRUNCATE);"));
    ASSERT_TRUE(conn->exec(pending));
    // Copied while the connection is open, so nothing is checkpointed into the main file.
    fs::create_directories(target.parent_path());
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::copy_file(db.string() + suffix, target.string() + suffix, fs::copy_options::overwrite_existing);
}

// Every entry below `root`: files with their content, links with their target, folders as "/".
inline std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(root).string();
        if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[rel] = "/";
        else out[rel] = read_file(it->path());
    }
    return out;
}

// What Python's zipfile reads from an archive: one object per entry, in order, with its name,
// compression, date, Unix mode, extra field length, flag bits and content (base64).
inline Json inspect_zip(const fs::path& archive) {
    static const char* kScript = R"(
import base64, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    out = []
    for i in z.infolist():
        out.append({"name": i.filename, "method": i.compress_type, "date": list(i.date_time),
                    "mode": i.external_attr >> 16, "system": i.create_system, "extra": len(i.extra),
                    "flags": i.flag_bits, "size": i.file_size,
                    "data": base64.b64encode(z.read(i)).decode()})
    print(json.dumps(out))
)";
    auto r = testsupport::run({testsupport::python3(), "-c", kScript, archive.string()});
    if (r.status != 0) return Json{{"error", r.err}};
    return Json::parse(r.out, nullptr, false);
}

// Writes a ZIP archive with Python's zipfile: entries in order, deflated.
inline void make_zip(const fs::path& archive, const std::vector<std::pair<std::string, std::string>>& entries) {
    static const char* kScript = R"(
import base64, json, sys, zipfile
entries = json.load(open(sys.argv[2]))
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for name, data in entries:
        z.writestr(name, base64.b64decode(data))
)";
    Json listing = Json::array();
    for (const auto& [name, bytes] : entries) listing.push_back(Json::array({name, core::base64_encode(bytes)}));
    testsupport::TempDir scratch;
    write_file(scratch.path() / "entries.json", listing.dump());
    fs::create_directories(archive.parent_path());
    auto r = testsupport::run({testsupport::python3(), "-c", kScript, archive.string(), (scratch.path() / "entries.json").string()});
    ASSERT_EQ(r.status, 0) << r.err;
}

}  // namespace convtest
