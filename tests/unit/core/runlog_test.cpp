/*
 * Tests the run log and the fatal hook. append_run_log writes to a log file in the app data folder
 * derived from HOME, creates the folder when missing, and moves the log to ".1" once it grows past
 * kRunLogLimit. For each way of dying, the fatal hook is checked in a separate crasher process.
 * Its stderr must still show the default report, and the log must hold one timestamped fatal line
 * followed by backtrace frames.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/runlog.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Mirrors the data folder that the code builds under HOME.
fs::path data_dir(const TempDir& home) { return home / "Library/Application Support/top.quenvar.morvelpro"; }

// Rotation is decided before writing. At exactly the limit the entry is appended, giving limit + 6
// bytes. At limit + 1 the whole log replaces the older ".1" copy, and a new log holds only the
// entry.
TEST(RunLog, RotatesOnlyWhenAboveTheLimit) {
    struct Case {
        const char* name;
        std::uintmax_t size;
        bool rotated;
    };
    const Case cases[] = {
        {"exactly the limit stays", core::kRunLogLimit, false},
        {"one byte more is moved aside", core::kRunLogLimit + 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        ScopedEnv env("HOME", home.path().string());
        ScopedEnv test_mode("MORVEL_TEST_APPDATA", (home / "test-root").string());
        fs::create_directories(data_dir(home));
        const fs::path log = data_dir(home) / "运行记录.log";
        const fs::path old = data_dir(home) / "运行记录.log.1";
        testsupport::write_file(old, "older copy");
        testsupport::write_file(log, std::string(c.size, 'x'));

        core::append_run_log("entry\n");

        if (c.rotated) {
            EXPECT_EQ(fs::file_size(old), c.size);  // replaced the older copy
            EXPECT_EQ(testsupport::read_file(log), "entry\n");
        } else {
            EXPECT_EQ(testsupport::read_file(old), "older copy");
            EXPECT_EQ(fs::file_size(log), c.size + 6);
        }
        // Nothing is ever created under the test-data root.
        EXPECT_FALSE(fs::exists(home / "test-root"));  // the real data folder, also in test mode
    }
}

// The data folder does not exist beforehand, so the first append must create it. The second append
// adds after the first.
TEST(RunLog, CreatesTheFolderAndAppends) {
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    core::append_run_log("one\n");
    core::append_run_log("two\n");
    EXPECT_EQ(testsupport::read_file(data_dir(home) / "运行记录.log"), "one\ntwo\n");
}

// Splits on newlines and drops them. A trailing newline adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A real process dies in each way; its run log gets one entry and its stderr the report.
TEST(FatalHook, LogsEntryAndKeepsDefaultReport) {
    struct Case {
        const char* mode;
        const char* stderr_has;
    };
    const Case cases[] = {
        {"throw", "crasher boom"},
        {"terminate", "terminate called without an active exception"},
        {"abort", "SIGABRT"},
        {"segv", "SIGSEGV"},
        {"fatal", "无法启动 Morvel Pro：crasher"},
    };
    // An RFC 3339 local time with 0, 3, 6 or 9 fraction digits and an offset, then " fatal ", with
    // any message captured as group 2.
    const std::regex head(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d fatal (.*)$)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        TempDir home;
        TempDir test_root;
        testsupport::Child::Options opts;
        opts.env["HOME"] = home.path().string();
        opts.env["MORVEL_TEST_APPDATA"] = test_root.path().string();
        // Each mode makes the crasher die in its own way.
        auto r = testsupport::run({testsupport::binary_path("tests/fakes/crasher/crasher").string(), c.mode}, opts);

        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.stderr_has), std::string::npos) << r.err;
        // The fatal path must not write into the test-data root either.
        EXPECT_TRUE(fs::is_empty(test_root.path()));

        auto log = core::read_file(data_dir(home) / "运行记录.log");
        ASSERT_TRUE(log.has_value());
        auto lines = lines_of(*log);
        // At least the head line and two frames.
        ASSERT_GE(lines.size(), 3u) << *log;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[0], m, head)) << lines[0];
        if (std::string(c.mode) == "fatal") {
            // file:line:column of the core::fatal_error call; the crasher prints the line.
            std::smatch loc;
            std::string where = m[2].str();
            ASSERT_TRUE(std::regex_match(where, loc, std::regex(R"(.*crasher/main\.cpp:(\d+):(\d+))"))) << where;
            // The crasher prints "line N" on stdout, and the logged location must name that same
            // line.
            EXPECT_EQ("line " + loc[1].str() + "\n", r.out);
        } else {
            // Deaths without a fatal_error call log an empty message after "fatal ".
            EXPECT_EQ(m[2].str(), "");
        }
        // Then only backtrace frames: exactly one entry although abort() raises SIGABRT afterwards.
        for (std::size_t i = 1; i < lines.size(); ++i) {
            // Every later line is a frame with a "[0x" address. No second head appears, even
            // though abort leads to SIGABRT after the hook has run.
            EXPECT_EQ(lines[i].find(" fatal "), std::string::npos) << lines[i];
            EXPECT_NE(lines[i].find("[0x"), std::string::npos) << lines[i];
        }
        // The entry ends with a newline, so a later append starts on a fresh line.
        EXPECT_EQ(log->back(), '\n');
    }
}

}  // namespace
