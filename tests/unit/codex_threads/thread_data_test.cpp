// Thread context usage and thread deletion on small fixtures of Codex's session files and index.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codex/thread_data.hpp"
#include "core/json.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using core::Json;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

constexpr const char* kThreadA = "0193ab12-3456-7def-8abc-def012345678";
constexpr const char* kThreadB = "0193ffff-0000-7000-8000-000000000001";
constexpr const char* kThreadC = "0193cccc-0000-7000-8000-000000000002";

void write_session(const fs::path& file, const std::string& text, fs::file_time_type::duration age = {}) {
    fs::create_directories(file.parent_path());
    write_file(file, text);
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1) + age);
}

std::string usage_line(unsigned used, unsigned window) {
    return R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"total_tokens":)" +
           std::to_string(used) + R"(},"model_context_window":)" + std::to_string(window) + "}}}\n";
}

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
}

TEST(SanitizeThreadId, KeepsLowerHexDigitsAndHyphens) {
    const std::pair<const char*, const char*> cases[] = {
        {"0193AB-CD_xyz", "0193ab-cd"},
        {"xyz_!", ""},
        {"", ""},
        {"local:thread:ABC", "caeadabc"},  // prefixes are the page's to strip: their letters a-f stay
        {"\xC3\x80" "BC \xEF\xBC\xA1", "bc"},  // À and a full-width A lower-case to letters that are not kept
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(codex::sanitize_thread_id(in), out) << in;
}

TEST(JsonU64, Table) {
    const std::pair<Json, std::uint64_t> cases[] = {
        {Json(5), 5},
        {Json(0), 0},
        {Json(-1), 0},
        {Json(1.5), 0},
        {Json(128000.0), 0},  // a fractional-form number is not an integer
        {Json(UINT64_MAX), UINT64_MAX},
        {Json("128000"), 128000},
        {Json("+7"), 7},
        {Json("+"), 0},
        {Json(""), 0},
        {Json("++7"), 0},
        {Json("-7"), 0},
        {Json("7a"), 0},
        {Json(" 7"), 0},
        {Json("18446744073709551615"), UINT64_MAX},
        {Json("18446744073709551616"), 0},
        {Json(true), 0},
        {Json(nullptr), 0},
        {Json::array({1}), 0},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(codex::json_u64(&value), expected) << value.dump();
    EXPECT_EQ(codex::json_u64(nullptr), 0u);
}

// One session line per case, read through the public operation.
TEST(ThreadContextUsage, LineShapes) {
    struct Case {
        const char* line;
        bool counts;
        std::uint64_t used;
        std::uint64_t window;
    };
    const Case cases[] = {
        // Token count events: the last usage wins over the total one.
        {R"({"payload":{"type":"token_count","info":{"last_token_usage":{"total_tokens":10},"total_token_usage":{"total_tokens":99},"model_context_window":1000}}})",
         true, 10, 1000},
        {R"({"type":"token_count","info":{"total_token_usage":{"total":7},"context_window":"128000"}})", true, 7, 128000},
        {R"({"type":"token_count","info":{"last_token_usage":{},"model_context_window":50}})", true, 0, 50},
        {R"({"type":"token_count","info":{"last_token_usage":{"total_tokens":1},"model_context_window":-1}})", false, 0, 0},
        {R"({"type":"token_count","info":{"last_token_usage":{"total_tokens":1},"model_context_window":1.5}})", false, 0, 0},
        {R"({"type":"token_count","info":{"last_token_usage":null,"total_token_usage":{"total":1},"model_context_window":9}})",
         false, 0, 0},
        {R"({"type":"token_count","info":{"model_context_window":9}})", false, 0, 0},
        {R"({"type":"token_count","usage":{"total":1,"context_window":9}})", false, 0, 0},
        // Usage records: payload first, then the line itself.
        {R"({"payload":{"token_usage":{"total_tokens":3,"model_context_window":30}}})", true, 3, 30},
        {R"({"token_usage":{"total":4,"context_window":40}})", true, 4, 40},
        {R"({"usage":{"total_tokens":"5","model_context_window":"50"}})", true, 5, 50},
        // Present with an unusable value: 0, no fall-back to the next member.
        {R"({"usage":{"total_tokens":"x","total":6,"model_context_window":60}})", true, 0, 60},
        {R"({"usage":{"total":6,"model_context_window":0,"context_window":60}})", false, 0, 0},
        {R"({"payload":{"token_usage":null},"usage":{"total":1,"context_window":9}})", false, 0, 0},
        {R"({"payload":"text","usage":{"total":8,"context_window":80}})", true, 8, 80},
        // Member names spelled with escapes are the same names.
        {R"({"usage":{"total":9,"context\u005fwindow":90}})", true, 9, 90},
        {R"({"usage":{"total":9,"\u006dodel_cont\u0065xt_window":91}})", true, 9, 91},
        {R"([1,2])", false, 0, 0},
        {R"(not json)", false, 0, 0},
    };
    for (const auto& c : cases) {
        TempDir home;
        write_session(home / (std::string("sessions/rollout-") + kThreadA + ".jsonl"), std::string(c.line) + "\n");
        Json r = codex::thread_context_usage(home.path(), kThreadA);
        if (!c.counts) {
            EXPECT_EQ(r.dump(), R"({"ok":true,"available":false})") << c.line;
            continue;
        }
        Json expected = {{"ok", true}, {"available", true}, {"threadId", kThreadA}, {"usedTokens", c.used},
                         {"contextWindow", c.window}};
        EXPECT_EQ(r.dump(), expected.dump()) << c.line;
    }
}

TEST(ThreadContextUsage, NewestFileOfTheThreadAndItsLastCountingLine) {
    TempDir home;
    // The thread's newest log has no usable line; the next newer one answers with its last line.
    write_session(home / (std::string("sessions/2025/01/02/rollout-") + kThreadA + ".jsonl"), "{\"x\":1}\n",
                  std::chrono::minutes(30));
    write_session(home / (std::string("archived_sessions/rollout-") + kThreadA + ".jsonl"),
                  usage_line(1, 100) + usage_line(2, 200) + "{}\r\n", std::chrono::minutes(20));
    write_session(home / (std::string("sessions/old-") + kThreadA + ".jsonl"), usage_line(9, 900));
    // Not a "jsonl" file, even though it is the newest and names the thread.
    write_session(home / (std::string("sessions/") + kThreadA + ".json"), usage_line(5, 500), std::chrono::minutes(40));
    // Another thread's newer file is not looked at while the thread has files of its own.
    write_session(home / (std::string("sessions/rollout-") + kThreadB + ".jsonl"), usage_line(7, 700),
                  std::chrono::minutes(50));

    std::string upper = kThreadA;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Json r = codex::thread_context_usage(home.path(), upper);
    EXPECT_EQ(r["usedTokens"], 2);
    EXPECT_EQ(r["contextWindow"], 200);
    EXPECT_EQ(r["threadId"], upper);
}

TEST(ThreadContextUsage, FallsBackToTheNewestFileOfAnyThread) {
    TempDir home;
    EXPECT_EQ(codex::thread_context_usage(home.path(), kThreadA).dump(), R"({"ok":true,"available":false})");

    write_session(home / (std::string("sessions/rollout-") + kThreadB + ".jsonl"), usage_line(7, 700),
                  std::chrono::minutes(10));
    write_session(home / "sessions/rollout-older.jsonl", usage_line(3, 300));
    // A newer file that is not UTF-8 is passed over.
    write_session(home / "sessions/rollout-broken.jsonl", usage_line(4, 400) + "\xFF\xFE\n", std::chrono::minutes(20));

    for (const char* id : {kThreadA, "zzz", ""}) {
        Json r = codex::thread_context_usage(home.path(), id);
        Json expected = {{"ok", true}, {"available", true}, {"threadId", ""}, {"usedTokens", 7}, {"contextWindow", 700}};
        EXPECT_EQ(r.dump(), expected.dump()) << id;
    }
}

// Only the last MiB is read, and its first (partial) line is dropped wherever the cut falls.
TEST(ThreadContextUsage, LargeFileIsReadFromItsTailWithoutThePartialLine) {
    const std::size_t tail = codex::kSessionTailBytes;
    std::string early = usage_line(1, 111);

    {
        // The cut falls into the leading blanks of a line that is valid JSON from any of them on.
        TempDir home;
        std::string cut_line = std::string(tail + 100, ' ') + R"({"usage":{"total":2,"context_window":999}})" + "\n";
        write_session(home / (std::string("sessions/r-") + kThreadA + ".jsonl"),
                      early + std::string(2 * tail, '\n') + cut_line);
        EXPECT_EQ(codex::thread_context_usage(home.path(), kThreadA).dump(), R"({"ok":true,"available":false})");
    }
    {
        // The cut falls inside a three-byte character; the lines after it still count.
        TempDir home;
        std::string last = usage_line(3, 333);
        std::string wide;
        for (int i = 0; i < 400000; ++i) wide += "\xE4\xB8\xAD";
        std::string cut_line = "\"" + wide + "\"\n";
        // Pad the last line with blanks until the cut is not on a character boundary.
        std::size_t before = early.size() + 1;  // the first character's offset
        while ((early.size() + cut_line.size() + last.size() - tail - before) % 3 == 0) last.insert(0, " ");
        std::size_t cut = early.size() + cut_line.size() + last.size() - tail;
        ASSERT_GT(cut, before);
        ASSERT_LT(cut, early.size() + cut_line.size() - 2);
        write_session(home / (std::string("sessions/r-") + kThreadA + ".jsonl"), early + cut_line + last);
        Json r = codex::thread_context_usage(home.path(), kThreadA);
        EXPECT_EQ(r["contextWindow"], 333) << r.dump();
    }
}

// Links below the session folders are neither session files nor folders to walk into.
TEST(ThreadContextUsage, LinksAreNotFollowed) {
    TempDir home;
    TempDir outside;
    write_session(outside / (std::string("rollout-") + kThreadA + ".jsonl"), usage_line(5, 500));
    write_session(outside / "folder/rollout-other.jsonl", usage_line(6, 600));
    fs::create_directories(home / "sessions");
    fs::create_symlink(outside / (std::string("rollout-") + kThreadA + ".jsonl"),
                       home / (std::string("sessions/rollout-") + kThreadA + ".jsonl"));
    fs::create_directory_symlink(outside / "folder", home / "sessions/linked");
    for (const char* id : {kThreadA, ""})
        EXPECT_EQ(codex::thread_context_usage(home.path(), id).dump(), R"({"ok":true,"available":false})") << id;
}

// The session files opened while `run` runs, by name, each as often as it was opened: inotify
// reports every open of a file in the watched folders.
class OpenRecorder {
public:
    explicit OpenRecorder(const std::vector<fs::path>& folders) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        for (const auto& folder : folders) EXPECT_GE(inotify_add_watch(fd_, folder.c_str(), IN_OPEN), 0) << folder;
    }
    ~OpenRecorder() { ::close(fd_); }
    std::vector<std::string> opened_files() {
        std::vector<std::string> names;
        alignas(inotify_event) char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                if (!(e->mask & IN_ISDIR) && e->len > 0) names.emplace_back(e->name);
                p += sizeof(inotify_event) + e->len;
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    int fd_;
};

// However many session files there are, only the newest ones up to the first that answers are
// opened, each once; the rest are known by name and time alone.
TEST(ThreadContextUsage, OpensOnlyTheNewestFilesUpToTheAnswerEachOnce) {
    TempDir home;
    const fs::path day = home / "sessions/2025/01/02";
    const fs::path archived = home / "archived_sessions";
    for (int i = 0; i < 40; ++i) {
        // Older the higher i; every one would answer, so any file read beyond the answer shows.
        write_session((i % 4 == 0 ? archived : day) / ("rollout-" + std::to_string(100 + i) + ".jsonl"),
                      usage_line(1000 + i, 5000), -std::chrono::minutes(i));
    }
    // The two newest of all have no usage line: the third newest answers.
    write_session(day / "rollout-new1.jsonl", "{\"x\":1}\n", std::chrono::minutes(5));
    write_session(archived / "rollout-new2.jsonl", "{\"x\":2}\n", std::chrono::minutes(4));
    write_session(day / "rollout-new3.jsonl", usage_line(7, 700), std::chrono::minutes(3));
    // The thread's own files: its newest has nothing, the older one answers.
    write_session(day / (std::string("rollout-a1-") + kThreadA + ".jsonl"), "{}\n", std::chrono::minutes(2));
    write_session(archived / (std::string("rollout-a2-") + kThreadA + ".jsonl"), usage_line(2, 200),
                  -std::chrono::minutes(50));

    {
        OpenRecorder opens({home / "sessions", home / "sessions/2025", home / "sessions/2025/01", day, archived});
        Json r = codex::thread_context_usage(home.path(), kThreadB);
        EXPECT_EQ(r.dump(), R"({"ok":true,"available":true,"threadId":"","usedTokens":7,"contextWindow":700})");
        EXPECT_EQ(opens.opened_files(),
                  (std::vector<std::string>{"rollout-new1.jsonl", "rollout-new2.jsonl", "rollout-new3.jsonl"}));
    }
    {
        OpenRecorder opens({day, archived});
        Json r = codex::thread_context_usage(home.path(), kThreadA);
        EXPECT_EQ(r["usedTokens"], 2);
        EXPECT_EQ(opens.opened_files(), (std::vector<std::string>{std::string("rollout-a1-") + kThreadA + ".jsonl",
                                                                  std::string("rollout-a2-") + kThreadA + ".jsonl"}));
    }
}

struct DeleteFixture {
    TempDir home;
    fs::path a1, a2, b1, index;
    DeleteFixture() {
        a1 = home / (std::string("sessions/2025/01/01/rollout-2025-01-01T10-00-00-") + kThreadA + ".jsonl");
        a2 = home / (std::string("archived_sessions/rollout-") + kThreadA + ".jsonl.bak");
        b1 = home / (std::string("sessions/2025/01/01/rollout-") + kThreadB + ".jsonl");
        index = home / "session_index.jsonl";
        write_session(a1, usage_line(1, 10));
        write_session(a2, usage_line(1, 10));
        write_session(b1, usage_line(1, 10));
        std::string upper = kThreadA;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        write_file(index, std::string("{\"id\":\"") + kThreadA + "\",\"thread_name\":\"a\"}\n" +
                              "{\"id\":\"" + kThreadB + "\",\"thread_name\":\"b\"}\r\n" +
                              "{\"id\":\"" + upper + "\"}\n" +
                              "\n" +
                              "{\"parent\":\"" + kThreadA + "\"}\n" +
                              "{\"id\":\"" + kThreadC + "\",\"thread_name\":\"follow-up of " + kThreadA + "\"}\n");
    }
};

TEST(DeleteThreadData, RemovesTheThreadsFilesAndIndexLinesOnly) {
    DeleteFixture f;
    auto r = codex::delete_thread_data(f.home.path(), std::string("  ") + kThreadA);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"ok":true,"removed":4})");
    EXPECT_FALSE(fs::exists(f.a1));
    EXPECT_FALSE(fs::exists(f.a2));
    EXPECT_TRUE(fs::exists(f.b1));
    // Only the lines whose id is the thread's go; lines of other threads that mention it stay.
    EXPECT_EQ(read_file(f.index), std::string("{\"id\":\"") + kThreadB + "\",\"thread_name\":\"b\"}\n\n" +
                                      "{\"parent\":\"" + kThreadA + "\"}\n" + "{\"id\":\"" + kThreadC +
                                      "\",\"thread_name\":\"follow-up of " + kThreadA + "\"}\n");

    // Nothing left: removed 0, and the index is not rewritten.
    ino_t before = inode_of(f.index);
    auto again = codex::delete_thread_data(f.home.path(), kThreadA);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->dump(), R"({"ok":false,"removed":0})");
    EXPECT_EQ(inode_of(f.index), before);

    // The kept lines are joined by line feeds with a final one, also when none is kept.
    write_file(f.index, std::string("\n{\"id\":\"") + kThreadB + "\"}\r\n\nlast");
    auto b = codex::delete_thread_data(f.home.path(), kThreadB);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->dump(), R"({"ok":true,"removed":2})");
    EXPECT_EQ(read_file(f.index), "\n\nlast\n");
    write_file(f.index, std::string("{\"id\":\"") + kThreadA + "\"}\n");
    ASSERT_TRUE(codex::delete_thread_data(f.home.path(), kThreadA));
    EXPECT_EQ(read_file(f.index), "\n");
}

TEST(DeleteThreadData, RefusesIdsThatAreNotWholeThreadIds) {
    DeleteFixture f;
    std::string full_hex = "0193ab1234567def8abcdef012345678";
    std::string short_hex = full_hex.substr(1);
    for (std::string id : {std::string(""), std::string("xyz"), std::string("a"), std::string("0193ab12-3456"),
                           short_hex, std::string("----------------------------------------")}) {
        auto r = codex::delete_thread_data(f.home.path(), id);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->dump(), R"({"ok":false,"error":"thread_missing"})") << id;
    }
    EXPECT_TRUE(fs::exists(f.a1));
    EXPECT_TRUE(fs::exists(f.b1));
    EXPECT_NE(read_file(f.index).find(kThreadA), std::string::npos);

    // 32 digits without hyphens are a whole id; they match names that carry the same digits.
    write_session(f.home / ("sessions/x-" + full_hex + ".jsonl"), "");
    auto r = codex::delete_thread_data(f.home.path(), full_hex);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"ok":true,"removed":1})");
}

// Lowers the soft limit of open files so that exactly `free` more descriptors can be opened.
class OpenFileLimit {
public:
    explicit OpenFileLimit(int free) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        std::vector<int> fds;
        for (int i = 0; i < free; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        int highest = *std::max_element(fds.begin(), fds.end());
        for (int fd : fds) ::close(fd);
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(highest) + 1;
        ::setrlimit(RLIMIT_NOFILE, &low);
    }
    ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

// A folder that cannot be opened (here: no descriptor left for a third level) is passed over;
// the rest of the tree is still walked.
TEST(DeleteThreadData, AFolderThatCannotBeOpenedDoesNotEndTheWalk) {
    TempDir home;
    constexpr int kFolders = 20;
    for (int i = 0; i < kFolders; ++i) {
        fs::path folder = home / ("sessions/day-" + std::to_string(i));
        write_session(folder / ("rollout-" + std::string(kThreadA) + "-" + std::to_string(i) + ".jsonl"), "{}\n");
        fs::create_directories(folder / "deeper");
    }
    core::Result<Json> r = core::fail("not run");
    {
        OpenFileLimit limit(2);  // "sessions" and one day folder at a time
        r = codex::delete_thread_data(home.path(), kThreadA);
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"ok":true,"removed":20})");
}

TEST(DeleteThreadData, AFailureKeepsWhatWasRemovedAndSaysWhy) {
    DeleteFixture f;
    fs::remove(f.index);
    fs::create_directories(f.index);  // the index cannot be read
    auto r = codex::delete_thread_data(f.home.path(), kThreadA);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "无法读取 session_index.jsonl：这是一个文件夹，不是文件。");
    EXPECT_FALSE(fs::exists(f.a1));
    EXPECT_FALSE(fs::exists(f.a2));
}

}  // namespace
