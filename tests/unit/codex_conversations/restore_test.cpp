/*
 * Tests restoring Codex conversation data from a backup archive into a Codex folder through
 * run_conversation_operation. Homes makes a temporary home whose backup folder lies inside it,
 * plus a separate source folder. archive_source fills the source with a write-ahead-log database,
 * a global-state JSON, a session index and a session file, then archives them into the home's
 * backup folder. The tests cover restoring into an empty folder, merging into a populated one
 * behind a safety archive, picking the archive to restore, rejecting bad archives with nothing
 * changed, a large folder under a low descriptor limit, and the single-path checks.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "codex/conversation_archive.hpp"
#include "codex/conversation_restore.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "fixture.hpp"

namespace {

using namespace convtest;

// The home's database for the merge test. Against kArchivedSchema, threads has an extra column,
// only_here exists only here, t1 has another title and archived flag, and sqlite_stat1 holds its
// own ANALYZE rows.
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
// The archived database: t1 here must not overwrite the current t1, only_there must not be
// created, and the two search rows must not reach the current fts5 table.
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
    // Because backups lies inside home, every tree(h.home) snapshot includes the archives; the
    // five-thousand-file test filters "backups" out for that reason.
    fs::path backups = home / "backups" / "brisant-conversations";
    fs::path source = dir.path() / "source" / ".codex";

    // Creating backups also creates home, since one lies inside the other.
    Homes() { fs::create_directories(backups); }

    // The source's four files, archived into the home's backup folder.
    fs::path archive_source() {
        // The schema and t1 sit in the main file while t2 is only in the -wal file; the
        // empty-folder test expects both ids, so the archive must carry the pending row.
        wal_database(source / "state_5.sqlite", kArchivedSchema, "INSERT INTO threads VALUES('t2','restored',1)");
        write_file(source / ".codex-global-state.json", R"({"keep":"archived","new":[1],"nested":{"a":0,"b":2}})");
        // A CRLF line, a blank line and a repeated t2 line, so the merge test can show how index
        // lines are matched and counted.
        write_file(source / "session_index.jsonl", "{\"id\":\"t1\"}\r\n{\"id\":\"t2\"}\n\n{\"id\":\"t2\"}\n");
        write_file(source / "sessions" / "2025" / "rollout-t2.jsonl", "archived session\n");
        auto made = codex::create_backup_archive(source, backups, codex::kBackupArchivePrefix);
        EXPECT_TRUE(made) << made.error();
        // On failure the EXPECT has already failed the test, and an empty path is returned.
        return made ? made->path : fs::path();
    }

    // Collects the progress percentages when asked; the message text passed with each value is
    // ignored.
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
    // With none of the files in the home beforehand, no safety archive is expected and all four
    // files count as restored.
    EXPECT_EQ((*result)["backup"], archive.string());
    EXPECT_TRUE((*result)["safetyBackup"].is_null());
    EXPECT_EQ((*result)["restored"], 4);
    EXPECT_EQ((*result)["skipped"], 0);
    EXPECT_FALSE(fs::exists(h.home / "state_5.sqlite-wal"));
    // t2 here shows that the row held only in the source's -wal file reached the archive.
    EXPECT_EQ(rows(h.home / "state_5.sqlite", "SELECT id FROM threads ORDER BY id"),
              (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(read_file(h.home / "sessions" / "2025" / "rollout-t2.jsonl"), "archived session\n");
    // With nothing to merge into, the index arrives byte for byte, CRLF and blank line included.
    EXPECT_EQ(read_file(h.home / "session_index.jsonl"), read_file(h.source / "session_index.jsonl"));
}

TEST(ConversationRestore, IntoAPopulatedFolderMergesAndKeepsWhatIsThere) {
    Homes h;
    h.archive_source();
    sql(h.home / "state_5.sqlite", kCurrentSchema);
    write_file(h.home / ".codex-global-state.json", R"({"keep":"current","nested":{"a":1}})");
    write_file(h.home / "session_index.jsonl", "{\"id\":\"t1\"}\n\n");
    write_file(h.home / "sessions" / "2025" / "rollout-t2.jsonl", "current session\n");

    const fs::path db = h.home / "state_5.sqlite";
    // Taken before restoring so the statistics can be compared afterwards.
    const auto statistics = rows(db, "SELECT * FROM sqlite_stat1 ORDER BY 1, 2");
    ASSERT_FALSE(statistics.empty());

    // The expected values fit 10 plus the shares in the comment below, rounded to nearest (31.25,
    // 52.5, 73.75, 95 give 31, 53, 74, 95), between an opening 5 and a closing 100.
    std::vector<unsigned> percents;
    auto result = h.restore(&percents);
    ASSERT_TRUE(result) << result.error();
    // Four files: 85 x i / 4 is 21.25, 42.5, 63.75 and 85 before rounding.
    EXPECT_EQ(percents, (std::vector<unsigned>{5, 31, 53, 74, 95, 100}));
    // Rows: t2 (threads) and the event (no key to match on); keys: "new" and nested "b";
    // lines: two t2 lines; the existing session file is skipped.
    EXPECT_EQ((*result)["restored"], 2 + 2 + 2);
    // The one skip is the session file the home already had.
    EXPECT_EQ((*result)["skipped"], 1);

    // t1 keeps every current value. rows() prints a NULL column as 0, so t2's extra, absent from
    // the archived table, shows as 0.
    EXPECT_EQ(rows(db, "SELECT id, title, archived, extra FROM threads ORDER BY id"),
              (std::vector<std::string>{"t1|current title|1|x", "t2|restored|1|0"}));
    // The archived "hello" event is added beside the identical current one, since events has no
    // key to match on.
    EXPECT_EQ(rows(db, "SELECT count(*) FROM events"), (std::vector<std::string>{"2"}));
    // The search index is neither written through nor behind its back, and stays sound.
    EXPECT_EQ(rows(db, "SELECT body FROM search"), (std::vector<std::string>{"current"}));
    // sql() asserts the statement succeeds, so a damaged fts5 index fails the test here.
    sql(db, "INSERT INTO search(search) VALUES('integrity-check')");
    EXPECT_EQ(rows(db, "SELECT * FROM sqlite_stat1 ORDER BY 1, 2"), statistics);  // SQLite's own: not merged
    // Tables that exist only in the archive are not created.
    EXPECT_EQ(rows(db, "SELECT name FROM sqlite_master WHERE name = 'only_there'"), std::vector<std::string>{});
    EXPECT_EQ(rows(db, "PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));
    // The temporary files of the archived files are gone.
    for (const auto& [rel, content] : tree(h.home)) {
        EXPECT_EQ(rel.find(".backup-"), std::string::npos) << rel;
        EXPECT_EQ(rel.find(".restore-"), std::string::npos) << rel;
    }

    // Existing keys win ("keep", nested "a"), missing ones are added ("new", nested "b"); keys
    // come out sorted, with a trailing newline.
    EXPECT_EQ(read_file(h.home / ".codex-global-state.json"),
              "{\"keep\":\"current\",\"nested\":{\"a\":1,\"b\":2},\"new\":[1]}\n");
    // The CRLF t1 line matches the existing t1, the blank lines are dropped, and both archived t2
    // lines are appended.
    EXPECT_EQ(read_file(h.home / "session_index.jsonl"), "{\"id\":\"t1\"}\n{\"id\":\"t2\"}\n{\"id\":\"t2\"}\n");
    EXPECT_EQ(read_file(h.home / "sessions" / "2025" / "rollout-t2.jsonl"), "current session\n");

    // The safety archive holds the data as it was before.
    ASSERT_TRUE((*result)["safetyBackup"].is_string());
    // The safety archive is read back with the normal reader and must still hold the pre-restore
    // global state.
    auto safety = codex::read_backup_archive((*result)["safetyBackup"].get<std::string>());
    ASSERT_TRUE(safety) << safety.error();
    for (const auto& f : safety->manifest().files)
        if (f.path == ".codex-global-state.json") {
            EXPECT_EQ(*safety->read(f), R"({"keep":"current","nested":{"a":1}})");
        }

    // Restoring again adds nothing to the merged files (the rows without a key come again).
    auto again = h.restore();
    ASSERT_TRUE(again) << again.error();
    // Only the keyless events row is added again; t2, the JSON keys and the index lines already
    // match.
    EXPECT_EQ((*again)["restored"], 1);
}

TEST(ConversationRestore, NewestArchiveByTimeAndNeverASafetyArchive) {
    Homes h;
    write_file(h.source / "sessions" / "a.jsonl", "older content");
    auto older = codex::create_backup_archive(h.source, h.backups, codex::kBackupArchivePrefix);
    write_file(h.source / "sessions" / "a.jsonl", "newer content");
    auto newer = codex::create_backup_archive(h.source, h.backups, codex::kBackupArchivePrefix);
    // All three archives come from the same source; the last uses the safety prefix.
    auto safety = codex::create_backup_archive(h.source, h.backups, codex::kSafetyArchivePrefix);
    ASSERT_TRUE(older && newer && safety);
    // The name says otherwise; the modification time decides.
    const fs::path renamed = h.backups / "brisant-conversations-20000101T000000Z-0abc.zip";
    fs::rename(newer->path, renamed);
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(older->path, now - std::chrono::hours(2));
    fs::last_write_time(renamed, now - std::chrono::hours(1));
    // Newest of all by time, yet a safety archive, so it must never be chosen.
    fs::last_write_time(safety->path, now);
    // Carries the backup prefix but does not fit the archive name pattern, so it is ignored.
    write_file(h.backups / "brisant-conversations-notes.zip", "not an archive name");

    auto found = codex::restore_candidates(h.backups);
    ASSERT_TRUE(found);
    // Candidates come newest first by modification time, without the safety archive or the odd
    // name.
    EXPECT_EQ(*found, (std::vector<fs::path>{renamed, older->path}));
    auto result = h.restore();
    ASSERT_TRUE(result) << result.error();
    // The restored content proves the renamed, newest archive was used.
    EXPECT_EQ(read_file(h.home / "sessions" / "a.jsonl"), "newer content");

    testsupport::TempDir none;
    // A home and backup folder that do not exist, and an empty progress callback: no candidate, so
    // an error.
    auto nothing = codex::run_conversation_operation(none.path() / "home", none.path() / "backups", {});
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), "没有找到可恢复的对话备份。");
}

TEST(ConversationRestore, ARejectedArchiveLeavesTheFolderUntouched) {
    const std::string body = "session line\n";
    const std::string sha = core::sha256_hex(body);
    struct Listed {
        std::string path;
        // 13 is the byte length of body, so a Listed entry that gives only a path matches the
        // archive's content.
        std::uint64_t length = 13;
        std::string sha256;
    };
    // An empty sha256 stands for the correct digest of body; version defaults to the accepted
    // format 1.
    auto manifest_of = [&](const std::vector<Listed>& listed, int version = 1) {
        Json files = Json::array();
        for (const Listed& l : listed)
            files.push_back(Json{{"path", l.path}, {"length", l.length}, {"sha256", l.sha256.empty() ? sha : l.sha256}});
        return Json{{"formatVersion", version}, {"excludesAuth", true}, {"platform", "darwin"},
                    {"createdAtUtc", "2025-01-01T00:00:00+00:00"}, {"files", files}}
            .dump();
    };
    auto manifest = [&](const std::string& path, std::uint64_t length, const std::string& digest, int version = 1) {
        return manifest_of({{path, length, digest}}, version);
    };
    const std::string big(1 << 20, 'x');
    const std::string valid = manifest("sessions/a.jsonl", 13, sha);
    // Nested one level past the reader's limit, in a member nobody reads.
    const std::string too_deep = valid.substr(0, valid.size() - 1) + ",\"x\":" + std::string(core::kJsonMaxDepth, '[') +
                                 std::string(core::kJsonMaxDepth, ']') + "}";
    // About two million array values, expected to fail with the size error rather than the
    // invalid-JSON one.
    std::string many_values = valid.substr(0, valid.size() - 1) + ",\"x\":[0";
    for (int i = 0; i < 2'000'000; ++i) many_values += ",0";
    many_values += "]}";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string error;
    };
    // Every case must end with the same error and an unchanged home and outside folder.
    const std::vector<Case> cases = {
        {"no manifest", {{"sessions/a.jsonl", body}}, "备份缺少 manifest.json。"},
        {"wrong format", {{"sessions/a.jsonl", body}, {"manifest.json", manifest("sessions/a.jsonl", 13, sha, 2)}},
         "备份格式无效。"},
        {"manifest nested too deep", {{"sessions/a.jsonl", body}, {"manifest.json", too_deep}},
         "manifest.json 不是有效的 JSON。"},
        {"manifest with more values than any real one", {{"sessions/a.jsonl", body}, {"manifest.json", many_values}},
         "manifest.json 过大，不是有效的备份清单。"},
        {"a path listed twice",
         {{"sessions/a.jsonl", body}, {"manifest.json", manifest_of({{"sessions/a.jsonl"}, {"sessions/a.jsonl"}})}},
         "备份格式无效。"},
        {"a path listed twice in two spellings",
         {{"sessions/a.jsonl", body}, {"sessions\\./a.jsonl", body},
          {"manifest.json", manifest_of({{"sessions/a.jsonl"}, {"sessions\\./a.jsonl"}})}},
         "备份格式无效。"},
        {"bad digest",
         {{"sessions/a.jsonl", body}, {"manifest.json", manifest("sessions/a.jsonl", 13, std::string(64, '0'))}},
         "备份校验失败：sessions/a.jsonl"},
        {"upper-case digest",
         {{"sessions/a.jsonl", body},
          {"manifest.json", manifest("sessions/a.jsonl", 13, core::sha256_hex(body).replace(0, 1, "A"))}},
         "备份校验失败：sessions/a.jsonl"},
        // The first file is inflated into new folders before the second fails: both go again.
        {"a later file fails its check",
         {{"sessions/new/deeper/a.jsonl", body}, {"state_5.sqlite", body}, {"sessions/b.jsonl", body + "x"},
          {"manifest.json",
           manifest_of({{"sessions/new/deeper/a.jsonl"}, {"state_5.sqlite"}, {"sessions/b.jsonl", 14}})}},
         "备份校验失败：sessions/b.jsonl"},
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
        {"link to nothing at the target",
         {{"sessions/dangling.jsonl", body}, {"manifest.json", manifest("sessions/dangling.jsonl", 13, sha)}},
         "恢复路径越界。"},
        {"link to a file at the target",
         {{"archived_sessions/linked.jsonl", body},
          {"manifest.json", manifest("archived_sessions/linked.jsonl", 13, sha)}},
         "恢复路径越界。"},
        // The entry is far longer than listed: reading stops one byte past the listed length.
        {"oversized entry", {{"sessions/a.jsonl", big}, {"manifest.json", manifest("sessions/a.jsonl", 13, sha)}},
         "备份校验失败：sessions/a.jsonl"},
    };
    // Each case gets a fresh home with an existing session file, an index, and three links out of
    // it: a linked folder, a link to nothing and a link to a file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Homes h;
        write_file(h.home / "sessions" / "existing.jsonl", "keep me");
        write_file(h.home / "session_index.jsonl", "{\"id\":\"t0\"}\n");
        const fs::path outside = h.dir.path() / "outside";
        write_file(outside / "kept.jsonl", "elsewhere");
        fs::create_symlink(outside, h.home / "sessions" / "link");
        fs::create_symlink(outside / "nothing.jsonl", h.home / "sessions" / "dangling.jsonl");
        fs::create_directories(h.home / "archived_sessions");
        fs::create_symlink(outside / "kept.jsonl", h.home / "archived_sessions" / "linked.jsonl");
        // The name fits the archive pattern, so this zip is the one restore picks.
        make_zip(h.backups / "brisant-conversations-20250101T000000Z-00000000.zip", c.entries);
        const auto before = tree(h.home);
        const auto outside_before = tree(outside);

        auto result = h.restore();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        // The snapshot includes the backup folder, so this also shows no safety archive or
        // temporary file is left behind.
        EXPECT_EQ(tree(h.home), before);
        EXPECT_EQ(tree(outside), outside_before);
        // Where "sessions\..\..\evil.jsonl" would land if resolved from the home: one level above
        // .codex.
        EXPECT_FALSE(fs::exists(h.dir.path() / "home" / "evil.jsonl"));
    }
}

// A heavy user's folder under the descriptor limit a desktop program gets on macOS.
TEST(ConversationRestore, FiveThousandFilesUnderADescriptorLimitOf256) {
    Homes h;
    for (int i = 0; i < 5000; ++i) {
        std::string content = "{\"session\":" + std::to_string(i) + "}\n";
        // Runs of zeros (inflated into holes), one at the end of the file.
        if (i % 1000 == 0) content += std::string(300'000, '\0') + "middle" + std::string(70'001, '\0');
        // Fifty folders d0 to d49, a hundred files each.
        write_file(h.home / "sessions" / ("d" + std::to_string(i % 50)) / ("s" + std::to_string(i) + ".jsonl"), content);
    }
    write_file(h.home / "session_index.jsonl", "{\"id\":\"t1\"}\n");
    auto conversations = [&] {
        auto all = tree(h.home);
        std::erase_if(all, [](const auto& entry) { return entry.first.starts_with("backups"); });
        return all;
    };
    const auto original = conversations();

    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Puts the saved descriptor limit back when the test ends, whatever assertion stops it.
    struct Restore {
        struct rlimit limit;
        ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
    } restore_limit{saved};
    struct rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

    auto made = codex::create_backup_archive(h.home, h.backups, codex::kBackupArchivePrefix);
    ASSERT_TRUE(made) << made.error();
    // 5000 session files plus session_index.jsonl.
    EXPECT_EQ(made->file_count, 5001u);
    // Half of the folders are lost; the rest is there (and goes into the safety archive first).
    for (int d = 0; d < 25; ++d) fs::remove_all(h.home / "sessions" / ("d" + std::to_string(d)));
    auto result = h.restore();
    ASSERT_TRUE(result) << result.error();
    // Removing d0 to d24 loses 25 × 100 files, which are restored; the other 2500 are skipped; the
    // unchanged index adds to neither count.
    EXPECT_EQ((*result)["restored"], 2500);
    EXPECT_EQ((*result)["skipped"], 2500);
    EXPECT_TRUE((*result)["safetyBackup"].is_string());
    // The whole tree, zero runs included, must match the original exactly.
    EXPECT_TRUE(conversations() == original);
}

TEST(ConversationRestore, PathChecks) {
    testsupport::TempDir dir;
    const fs::path home = dir.path();
    struct Case {
        const char* path;
        const char* result;  // the checked path, or the error
    };
    // Backslashes become slashes and "./" is kept; top-level names are case-sensitive and must be
    // on the allowed list; escaping the home gets a separate error.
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
    // A leading slash is refused, while a backslash separator is accepted.
    EXPECT_FALSE(codex::is_restorable_path("/sessions/a"));
    EXPECT_TRUE(codex::is_restorable_path("sessions\\a"));
}

}  // namespace
