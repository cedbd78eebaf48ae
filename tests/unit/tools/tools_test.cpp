// The tool runner with real programs: argv passing without a shell, environment, stdin,
// concurrent capture, time limit, exit status; the tool table and its test-mode fakes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/tools.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using platform::ToolOptions;
using ::testing::HasSubstr;
using testsupport::ScopedEnv;
using testsupport::TempDir;

const std::string kPython = "/usr/bin/python3";

std::chrono::milliseconds since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
}

void write_script(const std::filesystem::path& p, const std::string& text, mode_t mode = 0755) {
    testsupport::write_file(p, text);
    ::chmod(p.c_str(), mode);
}

TEST(ToolRunner, PassesArgumentsVerbatimWithoutAShell) {
    const std::vector<std::string> args = {"a b",       "it's \"quoted\"", "; touch /tmp/morvel-should-not-exist",
                                           "$HOME",     "*",               "",
                                           "`id`",      "x\ny",            "--flag=1 2"};
    auto r = platform::run_program("/usr/bin/printf", [&] {
        std::vector<std::string> a{"[%s]"};
        a.insert(a.end(), args.begin(), args.end());
        return a;
    }());
    ASSERT_TRUE(r.ok()) << r.error();
    std::string expected;
    for (const auto& a : args) expected += "[" + a + "]";
    EXPECT_EQ(r->out, expected);
    EXPECT_EQ(r->exit_status, 0);
    EXPECT_TRUE(r->success());
    EXPECT_FALSE(std::filesystem::exists("/tmp/morvel-should-not-exist"));
}

TEST(ToolRunner, EnvironmentAndWorkingFolder) {
    TempDir dir;
    ScopedEnv inherited("MORVEL_INHERITED", "from parent");
    ScopedEnv replaced("MORVEL_REPLACED", "old");
    ToolOptions o;
    o.env = {{"MORVEL_ADDED", "1 2; $x"}, {"MORVEL_REPLACED", "new"}};
    o.cwd = dir.path();
    auto r = platform::run_program(kPython,
                                   {"-c",
                                    "import os; print(os.getcwd()); "
                                    "print([os.environ.get(k) for k in "
                                    "('MORVEL_INHERITED','MORVEL_ADDED','MORVEL_REPLACED')])"},
                                   o);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out, std::filesystem::canonical(dir.path()).string() + "\n['from parent', '1 2; $x', 'new']\n");
}

TEST(ToolRunner, FeedsStdinAndCapturesLargeOutputsConcurrently) {
    // cat echoes 4 MiB while we still write; the script fills stderr before stdout. Reading one
    // pipe at a time, or writing all of stdin before reading, would deadlock both.
    std::string input(4 * 1024 * 1024, 'i');
    for (size_t i = 0; i < input.size(); i += 4093) input[i] = static_cast<char>('a' + i % 26);
    ToolOptions o;
    o.stdin_data = input;
    auto cat = platform::run_program("/bin/cat", {}, o);
    ASSERT_TRUE(cat.ok()) << cat.error();
    EXPECT_TRUE(cat->out == input);
    EXPECT_EQ(cat->exit_status, 0);

    auto both = platform::run_program(
        kPython, {"-c", "import sys; sys.stderr.write('e'*3000000); sys.stderr.flush(); sys.stdout.write('o'*3000000)"});
    ASSERT_TRUE(both.ok()) << both.error();
    EXPECT_EQ(both->err.size(), 3000000u);
    EXPECT_EQ(both->out.size(), 3000000u);

    // A tool that stops reading early does not take the runner down with SIGPIPE.
    o.stdin_data = std::string(8 * 1024 * 1024, 'x');
    auto head = platform::run_program(kPython, {"-c", "import sys; print(len(sys.stdin.buffer.read(10)))"}, o);
    ASSERT_TRUE(head.ok()) << head.error();
    EXPECT_EQ(head->out, "10\n");
}

TEST(ToolRunner, ExitStatusSignalAndTimeLimit) {
    // The runner resets every signal disposition when it starts a tool, so the child that ignores
    // TERM sets that up itself: env does it before it starts sleep, which keeps it across exec.
    // An interpreter that installed a handler only once started could be ended by the TERM first
    // when a busy machine keeps it from starting within the limit.
    struct Case {
        std::string name;
        std::string program;
        std::vector<std::string> args;
        std::chrono::milliseconds timeout;
        int exit_status, signal;
        bool timed_out;
        std::chrono::milliseconds min_time, max_time;
    } cases[] = {
        {"exit code", kPython, {"-c", "import sys; sys.exit(3)"}, 10s, 3, 0, false, 0ms, 5s},
        {"killed by a signal", kPython, {"-c", "import os, signal; os.kill(os.getpid(), signal.SIGKILL)"}, 10s, -1,
         SIGKILL, false, 0ms, 5s},
        {"time limit: TERM", "/bin/sleep", {"30"}, 300ms, -1, SIGTERM, true, 300ms, 1500ms},
        {"time limit: KILL 2 s after an ignored TERM", "/usr/bin/env", {"--ignore-signal=TERM", "/bin/sleep", "30"},
         1000ms, -1, SIGKILL, true, 3000ms, 5000ms},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        ToolOptions o;
        o.timeout = cs.timeout;
        auto start = std::chrono::steady_clock::now();
        auto r = platform::run_program(cs.program, cs.args, o);
        auto took = since(start);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->exit_status, cs.exit_status);
        EXPECT_EQ(r->signal, cs.signal);
        EXPECT_EQ(r->timed_out, cs.timed_out);
        EXPECT_FALSE(r->success());
        EXPECT_GE(took, cs.min_time);
        EXPECT_LE(took, cs.max_time);
    }
}

TEST(ToolRunner, ReturnsWhenTheToolEndsEvenIfItsChildKeepsThePipes) {
    auto start = std::chrono::steady_clock::now();
    auto r = platform::run_program(
        kPython, {"-c", "import subprocess; p = subprocess.Popen(['/bin/sleep', '20']); print(p.pid)"});
    auto took = since(start);
    ASSERT_TRUE(r.ok()) << r.error();
    int leftover = std::stoi(r->out);
    ::kill(leftover, SIGKILL);
    EXPECT_EQ(r->exit_status, 0);
    EXPECT_LT(took, 5s);
}

TEST(ToolRunner, ProgramsThatCannotStart) {
    auto missing = platform::run_program("/nonexistent/morvel-tool", {});
    ASSERT_FALSE(missing.ok());
    EXPECT_THAT(missing.error(), HasSubstr("无法运行 morvel-tool"));
    EXPECT_FALSE(platform::run_program("cat", {}).ok()) << "a bare name is never looked up in PATH";
    EXPECT_FALSE(platform::spawn_detached("/nonexistent/morvel-tool", {}).ok());
}

TEST(ToolTable, LinuxStandInsAndClearFailures) {
    ScopedEnv no_test_mode("MORVEL_TEST_APPDATA", std::nullopt);
    for (auto [tool, path] : std::vector<std::pair<std::string, std::string>>{{"pgrep", "/usr/bin/pgrep"},
                                                                              {"ps", "/bin/ps"},
                                                                              {"kill", "/bin/kill"},
                                                                              {"id", "/usr/bin/id"},
                                                                              {"curl", "/usr/bin/curl"},
                                                                              {"open", "/usr/bin/xdg-open"}}) {
        auto p = platform::tool_path(tool);
        ASSERT_TRUE(p.ok()) << tool << ": " << p.error();
        EXPECT_EQ(p.value(), path);
    }
    for (std::string tool : {"osascript", "hdiutil", "codesign", "lipo", "ditto", "screencapture"}) {
        const std::string text = "此系统上没有 " + tool + "，无法完成该操作。";
        auto p = platform::tool_path(tool);
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(p.error(), text);
        auto r = platform::run_tool(tool, {"-x"});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), text);
    }
    // The macOS paths go through the same table: never Debian's unrelated programs of those names.
    auto hd = platform::run_program("/usr/bin/hdiutil", {"verify", "x.dmg"});
    ASSERT_FALSE(hd.ok());
    EXPECT_EQ(hd.error(), "此系统上没有 hdiutil，无法完成该操作。");
    auto id = platform::run_program("/usr/bin/id", {"-u"});
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(id->out, std::to_string(::getuid()) + "\n");

    // open: the one-URL-or-path form and "-a BUNDLE" have stand-ins; the others fail before
    // anything runs.
    for (const auto& args : std::vector<std::vector<std::string>>{{"-a", "/Applications/Codex.app", "--args", "x"},
                                                                  {"-R", "/tmp/Codex.dmg"},
                                                                  {},
                                                                  {"a", "b"},
                                                                  {"--help"}}) {
        auto r = platform::run_tool("open", args);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "此系统上的 open 只能打开单个网址或文件，无法完成该操作。");
        auto via_path = platform::run_program("/usr/bin/open", args);
        ASSERT_FALSE(via_path.ok());
        EXPECT_EQ(via_path.error(), r.error());
    }
    // "-a BUNDLE" starts the bundle's own program; a bundle without one fails as the tool would.
    TempDir apps;
    auto missing = platform::run_program("/usr/bin/open", {"-a", (apps / "Nothing.app").string()});
    ASSERT_TRUE(missing.ok()) << missing.error();
    EXPECT_EQ(missing->exit_status, 1);
    EXPECT_NE(missing->err.find("Nothing.app"), std::string::npos) << missing->err;
}

TEST(ToolTable, TestToolsFolderWinsOnlyInTestMode) {
    TempDir root, tools;
    write_script(tools / "ps", "#!/bin/sh\necho \"fake-ps $*\"\n");
    write_script(tools / "hdiutil", "#!/bin/sh\necho \"fake-hdiutil $*\"\n");
    write_script(tools / "open", "#!/bin/sh\necho \"fake-open $*\"\n");
    write_script(tools / "kill", "#!/bin/sh\necho not executable\n", 0644);
    ScopedEnv fakes("MORVEL_TEST_TOOLS", tools.path().string());
    struct Case {
        bool test_mode;
        std::string tool;
        std::optional<std::string> path;  // nullopt: no tool here
    } cases[] = {
        {true, "ps", (tools / "ps").string()},
        {true, "hdiutil", (tools / "hdiutil").string()},
        {true, "kill", "/bin/kill"},  // a fake that cannot be run does not count
        {true, "id", "/usr/bin/id"},
        {false, "ps", "/bin/ps"},
        {false, "hdiutil", std::nullopt},
        {false, "open", "/usr/bin/xdg-open"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.tool + (cs.test_mode ? " in test mode" : " outside test mode"));
        ScopedEnv mode("MORVEL_TEST_APPDATA", cs.test_mode ? std::optional<std::string>(root.path().string())
                                                            : std::nullopt);
        auto p = platform::tool_path(cs.tool);
        ASSERT_EQ(p.ok(), cs.path.has_value()) << (p.ok() ? p.value().string() : p.error());
        if (cs.path) {
            EXPECT_EQ(p.value(), *cs.path);
        }
    }

    // In test mode a fake takes every form of the call, so tests can check the exact arguments.
    ScopedEnv mode("MORVEL_TEST_APPDATA", root.path().string());
    auto open = platform::run_tool("open", {"-a", "/Applications/Codex.app", "--args", "--x=1"});
    ASSERT_TRUE(open.ok()) << open.error();
    EXPECT_EQ(open->out, "fake-open -a /Applications/Codex.app --args --x=1\n");
    auto hd = platform::run_program("/usr/bin/hdiutil", {"attach", "a b.dmg"});
    ASSERT_TRUE(hd.ok()) << hd.error();
    EXPECT_EQ(hd->out, "fake-hdiutil attach a b.dmg\n");
}

TEST(ToolRunner, OpenWithSystemReportsTheToolsOwnReason) {
    TempDir root, tools;
    ScopedEnv fakes("MORVEL_TEST_TOOLS", tools.path().string());
    ScopedEnv mode("MORVEL_TEST_APPDATA", root.path().string());
    struct Case {
        const char* name;
        std::string script;
        std::optional<std::string> error;  // nullopt: opened
    } cases[] = {
        {"opened", "echo \"$1\" > '" + (root / "opened").string() + "'\n", std::nullopt},
        {"reason on stderr", "printf 'no handler for it\\r\\n\\n' >&2\nexit 3\n", "no handler for it"},
        {"silent failure", "exit 1\n", "无法打开：/tmp/a b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_script(tools / "open", "#!/bin/sh\n" + c.script);
        auto opened = platform::open_with_system("/tmp/a b");
        ASSERT_EQ(opened.ok(), !c.error) << (opened.ok() ? "" : opened.error());
        if (c.error) {
            EXPECT_EQ(opened.error(), *c.error);
        }
    }
    EXPECT_EQ(testsupport::read_file(root / "opened"), "/tmp/a b\n");
}

// Outside test mode a target goes to the desktop's default handler; only the launch itself can
// fail, and it says why in Chinese (the handler's own output never reaches the user).
TEST(ToolRunner, OpeningReportsTheLaunchsOwnFailureInChinese) {
    ScopedEnv no_test_mode("MORVEL_TEST_APPDATA", std::nullopt);
    struct Case {
        std::string target;
        std::string error;
    } cases[] = {
        {"/nonexistent-morvel-folder/a b", "无法打开 /nonexistent-morvel-folder/a b：文件或文件夹不存在。"},
        {"morvel-no-handler://x", "无法打开 morvel-no-handler://x：系统中没有可以打开它的程序。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto opened = platform::open_with_system(c.target);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error(), c.error);
        // The same through the tool's own name and path, as the Claude side calls it.
        auto ran = platform::run_program("/usr/bin/open", {c.target});
        ASSERT_TRUE(ran.ok()) << ran.error();
        EXPECT_EQ(ran->exit_status, 1);
        EXPECT_EQ(ran->err, c.error);
    }
}

TEST(ToolRunner, SpawnDetachedLeavesAnIndependentProcess) {
    TempDir dir;
    auto pid = platform::spawn_detached("/bin/sleep", {"30"}, {{"MORVEL_DETACHED", "yes"}});
    ASSERT_TRUE(pid.ok()) << pid.error();
    ASSERT_GT(pid.value(), 0);
    const int p = pid.value();
    EXPECT_EQ(::kill(p, 0), 0);
    EXPECT_NE(::getsid(p), ::getsid(0)) << "own session";
    // Not our child (nothing to reap), output to /dev/null, the extra environment present.
    std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto after_name = line.substr(line.rfind(')') + 2);
    int ppid = std::stoi(after_name.substr(2));
    EXPECT_NE(ppid, ::getpid());
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/fd/1"), "/dev/null");
    std::string environ = testsupport::read_file("/proc/" + std::to_string(p) + "/environ");
    EXPECT_NE(environ.find(std::string("MORVEL_DETACHED=yes\0", 20)), std::string::npos);
    ::kill(p, SIGKILL);
}

}  // namespace
