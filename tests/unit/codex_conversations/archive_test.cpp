/*
 * Tests for archiving the conversation folder: which files are collected and in what order, the
 * ZIP and manifest each archive holds, how the archive is named, what is left behind when a run
 * fails, how a database SQLite cannot open is handled, and how manifests and timestamps are read
 * and written. Each archive test builds a fresh `SourceHome` or temporary folder, then calls
 * `codex::collect_backup_files`, `create_backup_archive` or `read_backup_archive`. It checks the
 * result from outside, through `inspect_zip` and through the `zipinfo` and `unzip` tools.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "codex/conversation_archive.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "fixture.hpp"

namespace {

using namespace convtest;
using codex::BackupFile;

// Applied to the database file itself; the archived copy must show the row `t1|saved`.
constexpr const char* kCommitted = "CREATE TABLE threads(id TEXT PRIMARY KEY, title TEXT); INSERT INTO threads VALUES('t1','saved')";
// Kept only in the write-ahead log, yet the archive test expects row t2 in the archived database,
// so pending log contents must reach the archive.
constexpr const char* kPending = "INSERT INTO threads VALUES('t2','only in the log')";

// A Codex folder with every kind of conversation entry, and the files that must be archived.
struct SourceHome {
    // Every path below lives under this folder, so each test gets its own copy.
    testsupport::TempDir dir;
    fs::path home = dir.path() / ".codex";
    // The backups folder sits inside the home folder, yet the collected list stays at seven, so
    // archives written here are not collected again.
    fs::path backups = home / "backups" / "brisant-conversations";

    SourceHome() {
        // Collected as `state_5.sqlite` and archived first.
        wal_database(home / "state_5.sqlite", kCommitted, kPending);
        write_file(home / ".codex-global-state.json", R"({"a":1})");
        // A link to a regular file counts, with its target's bytes.
        write_file(dir.path() / "elsewhere" / "index.jsonl", "{\"id\":\"t1\"}\n");
        fs::create_symlink(dir.path() / "elsewhere" / "index.jsonl", home / "session_index.jsonl");
        write_file(home / "sessions" / "2025" / "01" / "02" / "rollout-t1.jsonl", "{\"line\":1}\n");
        write_file(home / "sessions" / "empty.jsonl", "");
        // The backslash is archived as a separator, giving the entry `sessions/odd/name.jsonl`.
        write_file(home / "sessions" / "odd\\name.jsonl", "backslash");
        // A link inside a walked tree is left out, unlike the single-file link above; with
        // `auth.json` that leaves seven files.
        fs::create_symlink(home / "sessions" / "empty.jsonl", home / "sessions" / "link.jsonl");
        write_file(home / "archived_sessions" / "old.jsonl", "{\"old\":true}\n");
        write_file(home / "auth.json", "{\"tokens\":{}}");  // never part of the data
        fs::create_directories(backups);
    }
};

// The three single files come first in a fixed order, then the `sessions` tree, then
// `archived_sessions`.
TEST(ConversationFiles, CollectsTheSingleFilesThenBothTreesWithoutLinks) {
    SourceHome s;
    auto files = codex::collect_backup_files(s.home);
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.archive_path);
    // Seven names: three single files, three under `sessions` and one under `archived_sessions`.
    ASSERT_EQ(names.size(), 7u) << ::testing::PrintToString(names);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
              (std::vector<std::string>{"state_5.sqlite", ".codex-global-state.json", "session_index.jsonl"}));
    // The walk's own order within a tree; the trees in their fixed order.
    EXPECT_EQ(std::set<std::string>(names.begin() + 3, names.begin() + 6),
              (std::set<std::string>{"sessions/2025/01/02/rollout-t1.jsonl", "sessions/empty.jsonl",
                                     "sessions/odd/name.jsonl"}));
    EXPECT_EQ(names[6], "archived_sessions/old.jsonl");
    // A folder that does not exist gives an empty list rather than an error.
    EXPECT_TRUE(codex::collect_backup_files(s.dir.path() / "nothing").empty());
}

// The callback receives a 1-based index, the total and the archive path, one call per data file.
TEST(ConversationArchive, EntriesManifestAndOptionsAsReadFromOutside) {
    SourceHome s;
    std::vector<std::string> reported;
    auto made = codex::create_backup_archive(s.home, s.backups, codex::kBackupArchivePrefix,
                                             [&](std::size_t i, std::size_t n, const std::string& path) {
                                                 reported.push_back(std::to_string(i) + "/" + std::to_string(n) +
                                                                    " " + path);
                                             });
    // On failure, `made.error()` carries the message printed with the assertion.
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->file_count, 7u);
    // The reported size is that of the final file on disk.
    EXPECT_EQ(made->size, fs::file_size(made->path));
    // The name is the prefix, a compact UTC time ending in Z, and eight hex digits.
    EXPECT_TRUE(std::regex_match(made->path.filename().string(),
                                 std::regex(R"(brisant-conversations-\d{8}T\d{6}Z-[0-9a-f]{8}\.zip)")))
        << made->path;
    // Nothing but the archive is left in the folder.
    EXPECT_EQ(tree(s.backups).size(), 1u);

    const Json entries = inspect_zip(made->path);
    ASSERT_TRUE(entries.is_array()) << entries.dump();
    // Eight entries: the seven files plus `manifest.json`, which is written last.
    ASSERT_EQ(entries.size(), 8u);
    EXPECT_EQ(entries.back()["name"], "manifest.json");
    for (const Json& e : entries) {
        SCOPED_TRACE(e["name"].get<std::string>());
        EXPECT_EQ(e["method"], 8);  // deflate
        // Every entry carries the same fixed date whatever the source files' times.
        EXPECT_EQ(e["date"], Json::parse("[1980,1,1,0,0,0]"));
        // In octal this is a regular file with read and write for the owner only.
        EXPECT_EQ(e["mode"], 0100600);
        EXPECT_EQ(e["system"], 3);  // Unix
        // A zero-length extra field means no ZIP64 or other extension was written.
        EXPECT_EQ(e["extra"], 0);   // no ZIP64 or other extra field
        // Bit 0 of the general-purpose flags marks encryption, so it must be clear.
        EXPECT_EQ(e["flags"].get<int>() & 1, 0);  // not encrypted
    }

    // `inspect_zip` gives entry data in base64, so it is decoded before parsing.
    const Json manifest = Json::parse(*core::base64_decode(entries.back()["data"].get<std::string>()));
    std::vector<std::string> keys;
    for (auto it = manifest.begin(); it != manifest.end(); ++it) keys.push_back(it.key());
    // The keys must come back in exactly this order, so the manifest is written in a fixed order.
    EXPECT_EQ(keys, (std::vector<std::string>{"formatVersion", "excludesAuth", "platform", "createdAtUtc", "files"}));
    EXPECT_EQ(manifest["formatVersion"], 1);
    EXPECT_EQ(manifest["excludesAuth"], true);
    EXPECT_EQ(manifest["platform"], "darwin");
    EXPECT_TRUE(std::regex_match(manifest["createdAtUtc"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
    ASSERT_EQ(manifest["files"].size(), 7u);
    // Manifest entry i describes ZIP entry i, so both lists share one order.
    for (std::size_t i = 0; i < 7; ++i) {
        const Json& f = manifest["files"][i];
        const std::string data = *core::base64_decode(entries[i]["data"].get<std::string>());
        EXPECT_EQ(f["path"], entries[i]["name"]);
        EXPECT_EQ(f["length"], data.size());
        EXPECT_EQ(f["sha256"], core::sha256_hex(data));
        // The progress call for entry i reports i + 1, for example "1/7 state_5.sqlite" first.
        EXPECT_EQ(reported[i], std::to_string(i + 1) + "/7 " + entries[i]["name"].get<std::string>());
        if (f["path"] == "sessions/empty.jsonl") {
            // A zero-byte file still gets a length of 0 and a full digest, checked against a fixed
            // constant.
            EXPECT_EQ(f["sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        }
        if (f["path"] == "session_index.jsonl") {
            // The linked index is archived with its target's bytes, not as a link.
            EXPECT_EQ(data, "{\"id\":\"t1\"}\n");
        }
    }

    // The archived database holds the rows that were still in the write-ahead log.
    const std::string db = *core::base64_decode(entries[0]["data"].get<std::string>());
    // The archived bytes are written to disk so SQLite can open them as a separate database.
    write_file(s.dir.path() / "check.sqlite", db);
    EXPECT_EQ(rows(s.dir.path() / "check.sqlite", "SELECT id, title FROM threads ORDER BY id"),
              (std::vector<std::string>{"t1|saved", "t2|only in the log"}));

    // The ZIP tools agree: every entry deflated, dated 1980-01-01, mode 0600, and intact.
    auto info = testsupport::run({"zipinfo", "-v", made->path.string()});
    ASSERT_EQ(info.status, 0) << info.err;
    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        // `find` restarts one character past each hit, so each occurrence in the `zipinfo` output
        // is counted.
        for (std::size_t at = info.out.find(needle); at != std::string::npos; at = info.out.find(needle, at + 1)) ++n;
        return n;
    };
    // Eight in each count: the seven data entries plus the manifest.
    EXPECT_EQ(count("compression method:                             deflated"), 8u);
    EXPECT_EQ(count("1980 Jan 1 00:00:00"), 8u);
    EXPECT_EQ(count("Unix file attributes (100600 octal)"), 8u);
    auto test = testsupport::run({"unzip", "-t", made->path.string()});
    EXPECT_EQ(test.status, 0) << test.out;
    EXPECT_NE(test.out.find("No errors detected"), std::string::npos);
}

// Two archives made back to back may share a timestamp, so their paths must still differ.
TEST(ConversationArchive, NamesDifferWithinOneSecondAndFailuresLeaveNothing) {
    SourceHome s;
    auto a = codex::create_backup_archive(s.home, s.backups, codex::kSafetyArchivePrefix);
    auto b = codex::create_backup_archive(s.home, s.backups, codex::kSafetyArchivePrefix);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path, b->path);
    EXPECT_TRUE(a->path.filename().string().starts_with("brisant-safety-before-restore-"));

    testsupport::TempDir empty;
    // An empty home folder fails with the fixed no-data error, before any archive is made.
    auto none = codex::create_backup_archive(empty.path(), s.backups, codex::kBackupArchivePrefix);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), codex::kNoConversationData);

    // A file that is gone by the time it is read: the read error, and no archive or leftover.
    testsupport::TempDir out;
    // This overload takes the file list directly, so it can name a file that does not exist.
    std::vector<BackupFile> files = {{s.home / ".codex-global-state.json", ".codex-global-state.json"},
                                     {s.home / "sessions" / "gone.jsonl", "sessions/gone.jsonl"}};
    auto failed = codex::create_backup_archive(files, out.path(), codex::kBackupArchivePrefix);
    ASSERT_FALSE(failed);
    // Error 2 is "no such file or directory", and the message keeps the operating system's code.
    EXPECT_NE(failed.error().find("(os error 2)"), std::string::npos) << failed.error();
    // The failed run leaves the output folder empty, with no partial archive and no temporary
    // file.
    EXPECT_TRUE(tree(out.path()).empty());
}

TEST(ConversationArchive, ADatabaseSQLiteRefusesIsTakenAsItsBytesWithItsLog) {
    testsupport::TempDir dir;
    const fs::path home = dir.path() / ".codex";
    // The right header over pages SQLite cannot make sense of.
    const std::string damaged = std::string("SQLite format 3\0", 16) + std::string(4080, 'Z');
    write_file(home / "state_5.sqlite", damaged);
    write_file(home / "state_5.sqlite-wal", "rows not yet in the file");
    write_file(home / "sessions" / "a.jsonl", "{}\n");
    fs::create_directories(dir.path() / "out");
    std::vector<std::string> notices;
    // An empty progress callback, then a notice callback that collects each message.
    auto made = codex::create_backup_archive(home, dir.path() / "out", codex::kBackupArchivePrefix, {},
                                             [&](const std::string& text) { notices.push_back(text); });
    ASSERT_TRUE(made) << made.error();
    // Two, because the count covers the manifest's files and not the copied `-wal`.
    EXPECT_EQ(made->file_count, 2u);
    ASSERT_EQ(notices.size(), 1u);
    // The single notice says the database and its `-wal` file were backed up as raw bytes.
    EXPECT_NE(notices[0].find("已按原始字节备份 state_5.sqlite 及其 -wal 文件"), std::string::npos) << notices[0];

    const Json entries = inspect_zip(made->path);
    // Four entries: the database, its log, `sessions/a.jsonl` and the manifest.
    ASSERT_EQ(entries.size(), 4u) << entries.dump();
    EXPECT_EQ(entries[0]["name"], "state_5.sqlite");
    EXPECT_EQ(*core::base64_decode(entries[0]["data"].get<std::string>()), damaged);
    EXPECT_EQ(entries[1]["name"], "state_5.sqlite-wal");
    EXPECT_EQ(*core::base64_decode(entries[1]["data"].get<std::string>()), "rows not yet in the file");
    // The manifest lists the database's bytes and not its log, so the archive restores as usual.
    auto archive = codex::read_backup_archive(made->path);
    ASSERT_TRUE(archive) << archive.error();
    ASSERT_EQ(archive->manifest().files.size(), 2u);
    EXPECT_EQ(archive->manifest().files[0].sha256, core::sha256_hex(damaged));
    EXPECT_EQ(archive->manifest().files[1].path, "sessions/a.jsonl");
    // `read` returns the entry's bytes, here equal to the damaged input.
    EXPECT_EQ(*archive->read(archive->manifest().files[0]), damaged);
}

TEST(ConversationArchive, AManifestLargerThanAnyRealOneIsRefused) {
    testsupport::TempDir dir;
    // A 64 MiB body that deflates to a few kilobytes, so the archive is small but its manifest is
    // not.
    const fs::path archive = dir.path() / "big.zip";
    // 64 MiB of white space before a valid manifest: deflated to a few kilobytes.
    auto made = testsupport::run({testsupport::python3(), "-c",
                                  "import sys, zipfile\n"
                                  "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                                  "    z.writestr('manifest.json', b' ' * (64 << 20) + b'{}')\n",
                                  archive.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    auto read = codex::read_backup_archive(archive);
    ASSERT_FALSE(read);
    // Refused by size with the oversize message rather than parsed.
    EXPECT_EQ(read.error(), "manifest.json 过大，不是有效的备份清单。");
}

TEST(ConversationArchive, ManifestIsReadStrictly) {
    const std::string good = R"({"formatVersion":1,"excludesAuth":true,"platform":"darwin","createdAtUtc":"x",
        "files":[{"path":"sessions/a","length":3,"sha256":"abc","extra":1}],"unknown":true})";
    // An unknown top-level key and an extra per-file key are both accepted.
    auto parsed = codex::parse_manifest(good);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->files.size(), 1u);
    EXPECT_EQ(parsed->files[0].length, 3u);
    // Nesting up to the reader's limit is read; one level more does not parse.
    auto nested = [](std::size_t levels) {
        return R"({"formatVersion":1,"excludesAuth":true,"platform":"d","createdAtUtc":"x","files":[],"x":)" +
               std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    EXPECT_TRUE(codex::parse_manifest(nested(core::kJsonMaxDepth)));
    // One level past `kJsonMaxDepth` fails as invalid JSON, not as a manifest error.
    EXPECT_EQ(codex::parse_manifest(nested(core::kJsonMaxDepth + 1)).error(), "manifest.json 不是有效的 JSON。");
    // Keys in any order.
    EXPECT_TRUE(codex::parse_manifest(
        R"({"files":[],"createdAtUtc":"x","platform":"p","excludesAuth":false,"formatVersion":7})"));

    struct Case {
        const char* text;
        const char* names;  // what the error must name
    };
    // Each case breaks one rule; `names` is the text the error must contain.
    const Case bad[] = {
        {R"({"excludesAuth":true,"platform":"d","createdAtUtc":"x","files":[]})", "formatVersion"},
        {R"({"formatVersion":1,"excludesAuth":"true","platform":"d","createdAtUtc":"x","files":[]})", "excludesAuth"},
        {R"({"formatVersion":4294967296,"excludesAuth":true,"platform":"d","createdAtUtc":"x","files":[]})",
         "formatVersion"},
        {R"({"formatVersion":1,"excludesAuth":true,"platform":"d","createdAtUtc":"x","files":[{"path":"a","length":-1,"sha256":"x"}]})",
         "length"},
        {R"({"formatVersion":1,"excludesAuth":true,"platform":"d","createdAtUtc":"x","files":[{"path":"a","length":1.5,"sha256":"x"}]})",
         "length"},
        {R"({"formatVersion":1,"excludesAuth":true,"platform":"d","createdAtUtc":"x","files":[{"path":"a","length":1}]})",
         "sha256"},
        {R"({"formatVersion":1,"excludesAuth":true,"createdAtUtc":"x","files":[]})", "platform"},
        {"[1]", "manifest"},
        {"{", "JSON"},
    };
    // Each case must fail and name the offending field or kind of error.
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        auto r = codex::parse_manifest(c.text);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.names), std::string::npos) << r.error();
    }
}

TEST(ConversationArchive, TimeTexts) {
    using namespace std::chrono;
    // A whole-second time: the text gets no fractional part.
    const system_clock::time_point t = sys_days{2025y / 1 / 31} + 8h + 9min + 10s;
    EXPECT_EQ(codex::utc_rfc3339(t), "2025-01-31T08:09:10+00:00");
    // The fraction has 3, 6 or 9 digits, the fewest that show the value exactly: 250 ms gives
    // `.250`, 1500 µs gives `.001500`, 7 ns gives `.000000007`.
    EXPECT_EQ(codex::utc_rfc3339(t + 250ms), "2025-01-31T08:09:10.250+00:00");
    EXPECT_EQ(codex::utc_rfc3339(t + 1500us), "2025-01-31T08:09:10.001500+00:00");
    EXPECT_EQ(codex::utc_rfc3339(t + 7ns), "2025-01-31T08:09:10.000000007+00:00");
    // The file name uses the compact form with a trailing Z, followed by eight hex digits.
    EXPECT_TRUE(std::regex_match(codex::archive_file_name("brisant-conversations", t),
                                 std::regex(R"(brisant-conversations-20250131T080910Z-[0-9a-f]{8}\.zip)")));
}

}  // namespace
