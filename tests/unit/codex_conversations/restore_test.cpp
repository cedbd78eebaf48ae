#include <gtest/gtest.h>

#include "codex/conversation_archive.hpp"
#include "codex/conversation_restore.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "fixture.hpp"

namespace {

using namespace convtest;

constexpr const char* kCurrentSchema = R"(
CREATE TABLE threads(id TEXT PRIMARY KEY, title TEXT, archived INTEGER DEFAULT 0, extra TEXT);
CREATE TABLE events(thread_id TEXT, body TEXT);
CREATE TABLE only_here(x);
CREATE VIRTUAL TABLE search USING fts5(body);
INSERT INTO threads VALUES('t1','current title',1,'x');
INSERT INTO events VALUES('t1','hello');
INSERT INTO search(body) VALUES('current');
CREATE INDEX threads_extra ON threads(extra);
ANALYZE;
)";
constexpr const char* kArchivedSchema = R"(
CREATE TABLE threads(id TEXT PRIMARY KEY, title TEXT, archived INTEGER DEFAULT 0);
CREATE TABLE events(thread_id TEXT, body TEXT);
CREATE TABLE only_there(y);
CREATE VIRTUAL TABLE search USING fts5(body);
INSERT INTO threads VALUES('t1','old title',0);
INSERT INTO events VALUES('t1','hello');
INSERT INTO only_there VALUES(1);
INSERT INTO search(body) VALUES('archived one'),('archived two');
CREATE INDEX threads_title ON threads(title);
ANALYZE;
)";

// The Codex folder being restored into, and a source folder whose backup it restores from.
struct Homes {
    testsupport::TempDir dir;
    fs::path home = dir.path() / "home" / ".codex";
    fs::path backups = home / "backups" / "brisant-conversations";
    fs::path source = dir.path() / "source" / ".codex";

    Homes() { fs::create_directories(backups); }

    // The source's four files, archived into the home's backup folder.
    fs::path archive_source() {
        wal_database(source / "state_5.sqlite", kArchivedSchema, "INSERT INTO threads VALUES('t2','restored',1)");
        write_file(source / ".codex-global-state.json", R"({"keep":"archived","new":[1],"nested":{"a":0,"b":2}})");
        write_file(source / "session_index.jsonl", "{\"id\":\"t1\"}\r\n{\"id\":\"t2\"}\n\n{\"id\":\"t2\"}\n");
        write_file(source / "sessions" / "2025" / "rollout-t2.jsonl", "archived session\n");
        auto made = codex::create_backup_archive(source, backups, codex::kBackupArchivePrefix);
        EXPECT_TRUE(made) << made.error();
        return made ? made->path : fs::path();
    }

    core::Result<Json> restore(std::vector<unsigned>* percents = nullptr) {
        return codex::run_conversation_operation(home, backups, [&](unsigned p, std::string_view) {
            if (percents) percents->push_back(p);
        });
    }
};

TEST(ConversationRestore, IntoAnEmptyFolderWritesEveryFile) {
    Homes h;
    const fs::path archive = h.archive_source();
    // A log left beside a database that no longer exists would be replayed into the new one.
    write_file(h.home / "state_5.sqlite-wal", "stale log of a database that is gone");
    auto result = h.restore();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["backup"], archive.string());
    EXPECT_TRUE((*result)["safetyBackup"].is_null());
    EXPECT_EQ((*result)["restored"], 4);
    EXPECT_EQ((*result)["skipped"], 0);
    EXPECT_FALSE(fs::exists(h.home / "state_5.sqlite-wal"));
    EXPECT_EQ(rows(h.home / "state_5.sqlite", "SELECT id FROM threads ORDER BY id"),
              (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(read_file(h.home / "sessions" / "2025" / "rollout-t2.jsonl"), "archived session\n");
    EXPECT_EQ(read_file(h.home / "session_index.jsonl"), read_file(h.source / "session_index.jsonl"));
}

TEST(ConversationRestore, IntoAPopulatedFolderMergesAndKeepsWhatIsThere) {
    Homes h;
    h.archive_source();
    sql(h.home / "state_5.sqlite", kCurrentSchema);
    write_file(h.home / ".codex-global-state.json", R"({"keep":"current","nested":{"a":1}})");
    // The index is a link to a file kept elsewhere: the link stays, its target is merged.
    const fs::path index_target = h.dir.path() / "elsewhere" / "index.jsonl";
    write_file(index_target, "{\"id\":\"t1\"}\n\n");
    fs::create_symlink(index_target, h.home / "session_index.jsonl");
    write_file(h.home / "sessions" / "2025" / "rollout-t2.jsonl", "current session\n");

    const fs::path db = h.home / "state_5.sqlite";
    const auto statistics = rows(db, "SELECT * FROM sqlite_stat1 ORDER BY 1, 2");
    ASSERT_FALSE(statistics.empty());

    std::vector<unsigned> percents;
    auto result = h.restore(&percents);
    ASSERT_TRUE(result) << result.error();
    // Four files: 85 x i / 4 is 21.25, 42.5, 63.75 and 85 before rounding.
    EXPECT_EQ(percents, (std::vector<unsigned>{5, 31, 53, 74, 95, 100}));
    // Rows: t2 (threads) and the event (no key to match on); keys: "new" and nested "b";
    // lines: two t2 lines; the existing session file is skipped.
    EXPECT_EQ((*result)["restored"], 2 + 2 + 2);
    EXPECT_EQ((*result)["skipped"], 1);

    EXPECT_EQ(rows(db, "SELECT id, title, archived, extra FROM threads ORDER BY id"),
              (std::vector<std::string>{"t1|current title|1|x", "t2|restored|1|0"}));
    EXPECT_EQ(rows(db, "SELECT count(*) FROM events"), (std::vector<std::string>{"2"}));
    // The search index is neither written through nor behind its back, and stays sound.
    EXPECT_EQ(rows(db, "SELECT body FROM search"), (std::vector<std::string>{"current"}));
    sql(db, "INSERT INTO search(search) VALUES('integrity-check')");
    EXPECT_EQ(rows(db, "SELECT * FROM sqlite_stat1 ORDER BY 1, 2"), statistics);  // SQLite's own: not merged
    EXPECT_EQ(rows(db, "SELECT name FROM sqlite_master WHERE name = 'only_there'"), std::vector<std::string>{});
    EXPECT_EQ(rows(db, "PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));
    // The temporary copy of the archived database is gone.
    for (const auto& [rel, content] : tree(h.home)) EXPECT_EQ(rel.find(".backup-"), std::string::npos) << rel;

    EXPECT_EQ(read_file(h.home / ".codex-global-state.json"),
              "{\"keep\":\"current\",\"nested\":{\"a\":1,\"b\":2},\"new\":[1]}\n");
    EXPECT_TRUE(fs::is_symlink(h.home / "session_index.jsonl"));
    EXPECT_EQ(read_file(index_target), "{\"id\":\"t1\"}\n{\"id\":\"t2\"}\n{\"id\":\"t2\"}\n");
    EXPECT_EQ(read_file(h.home / "sessions" / "2025" / "rollout-t2.jsonl"), "current session\n");

    // The safety archive holds the data as it was before.
    ASSERT_TRUE((*result)["safetyBackup"].is_string());
    auto safety = codex::read_backup_archive((*result)["safetyBackup"].get<std::string>());
    ASSERT_TRUE(safety) << safety.error();
    for (const auto& f : safety->manifest().files)
        if (f.path == ".codex-global-state.json") {
            EXPECT_EQ(*safety->read(f), R"({"keep":"current","nested":{"a":1}})");
        }

    // Restoring again adds nothing to the merged files (the rows without a key come again).
    auto again = h.restore();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["restored"], 1);
}

TEST(ConversationRestore, NewestArchiveByTimeAndNeverASafetyArchive) {
    Homes h;
    write_file(h.source / "sessions" / "a.jsonl", "older content");
    auto older = codex::create_backup_archive(h.source, h.backups, codex::kBackupArchivePrefix);
    write_file(h.source / "sessions" / "a.jsonl", "newer content");
    auto newer = codex::create_backup_archive(h.source, h.backups, codex::kBackupArchivePrefix);
    auto safety = codex::create_backup_archive(h.source, h.backups, codex::kSafetyArchivePrefix);
    ASSERT_TRUE(older && newer && safety);
    // The name says otherwise; the modification time decides.
    const fs::path renamed = h.backups / "brisant-conversations-20000101T000000Z-0abc.zip";
    fs::rename(newer->path, renamed);
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(older->path, now - std::chrono::hours(2));
    fs::last_write_time(renamed, now - std::chrono::hours(1));
    fs::last_write_time(safety->path, now);
    write_file(h.backups / "brisant-conversations-notes.zip", "not an archive name");

    auto found = codex::restore_candidates(h.backups);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (std::vector<fs::path>{renamed, older->path}));
    auto result = h.restore();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_file(h.home / "sessions" / "a.jsonl"), "newer content");

    testsupport::TempDir none;
    auto nothing = codex::run_conversation_operation(none.path() / "home", none.path() / "backups", {});
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), "没有找到可恢复的对话备份。");
}

TEST(ConversationRestore, ARejectedArchiveLeavesTheFolderUntouched) {
    const std::string body = "session line\n";
    auto manifest = [&](const std::string& path, std::uint64_t length, const std::string& sha, int version = 1) {
        Json files = Json::array({Json{{"path", path}, {"length", length}, {"sha256", sha}}});
        return Json{{"formatVersion", version}, {"excludesAuth", true}, {"platform", "darwin"},
                    {"createdAtUtc", "2025-01-01T00:00:00+00:00"}, {"files", files}}
            .dump();
    };
    const std::string sha = core::sha256_hex(body);
    const std::string big(1 << 20, 'x');
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no manifest", {{"sessions/a.jsonl", body}}, "备份缺少 manifest.json。"},
        {"wrong format", {{"sessions/a.jsonl", body}, {"manifest.json", manifest("sessions/a.jsonl", 13, sha, 2)}},
         "备份格式无效。"},
        {"bad digest",
         {{"sessions/a.jsonl", body}, {"manifest.json", manifest("sessions/a.jsonl", 13, std::string(64, '0'))}},
         "备份校验失败：sessions/a.jsonl"},
        {"upper-case digest",
         {{"sessions/a.jsonl", body},
          {"manifest.json", manifest("sessions/a.jsonl", 13, core::sha256_hex(body).replace(0, 1, "A"))}},
         "备份校验失败：sessions/a.jsonl"},
        {"missing file", {{"manifest.json", manifest("sessions/b.jsonl", 13, sha)}}, "备份缺少文件：sessions/b.jsonl"},
        {"path outside the list", {{"auth.json", body}, {"manifest.json", manifest("auth.json", 13, sha)}},
         "备份包含不允许的路径。"},
        {"parent folder",
         {{"sessions/../auth.json", body}, {"manifest.json", manifest("sessions/../auth.json", 13, sha)}},
         "恢复路径越界。"},
        {"parent folder written with backslashes",
         {{"sessions\\..\\..\\evil.jsonl", body}, {"manifest.json", manifest("sessions\\..\\..\\evil.jsonl", 13, sha)}},
         "恢复路径越界。"},
        {"linked folder",
         {{"sessions/link/x.jsonl", body}, {"manifest.json", manifest("sessions/link/x.jsonl", 13, sha)}},
         "恢复路径越界。"},
        // The entry is far longer than listed: reading stops one byte past the listed length.
        {"oversized entry", {{"sessions/a.jsonl", big}, {"manifest.json", manifest("sessions/a.jsonl", 13, sha)}},
         "备份校验失败：sessions/a.jsonl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Homes h;
        write_file(h.home / "sessions" / "existing.jsonl", "keep me");
        write_file(h.home / "session_index.jsonl", "{\"id\":\"t0\"}\n");
        const fs::path outside = h.dir.path() / "outside";
        fs::create_directories(outside);
        fs::create_symlink(outside, h.home / "sessions" / "link");
        make_zip(h.backups / "brisant-conversations-20250101T000000Z-00000000.zip", c.entries);
        const auto before = tree(h.home);

        auto result = h.restore();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(tree(h.home), before);
        EXPECT_TRUE(tree(outside).empty());
        EXPECT_FALSE(fs::exists(h.dir.path() / "home" / "evil.jsonl"));
    }
}

TEST(ConversationRestore, PathChecks) {
    testsupport::TempDir dir;
    const fs::path home = dir.path();
    struct Case {
        const char* path;
        const char* result;  // the checked path, or the error
    };
    const Case cases[] = {
        {"state_5.sqlite", "state_5.sqlite"},
        {"sessions\\2025\\a.jsonl", "sessions/2025/a.jsonl"},
        {"sessions/./a.jsonl", "sessions/./a.jsonl"},
        {"Sessions/a.jsonl", "恢复路径不在允许范围内。"},
        {"config.toml", "恢复路径不在允许范围内。"},
        {"sessions/../../x", "恢复路径越界。"},
        {"archived_sessions/a/../../x", "恢复路径越界。"},
    };
    for (const auto& c : cases) {
        auto r = codex::checked_restore_path(home, c.path);
        EXPECT_EQ(r ? r->generic_string() : r.error(), c.result) << c.path;
    }
    EXPECT_FALSE(codex::is_restorable_path("/sessions/a"));
    EXPECT_TRUE(codex::is_restorable_path("sessions\\a"));
}

}  // namespace
