// Reading the process listing and picking the processes of the Codex bundles.
#include <gtest/gtest.h>

#include "codex/process_control.hpp"

namespace {

using codex::ProcessRecord;

// Each line splits on whitespace into pid, parent pid and command. In the command, runs of
// whitespace collapse to one space and backslashes become slashes. A record comes out only when
// both numbers parse as 32-bit integers with at most one sign, so the header, short lines and
// 2147483648 give nothing. Blank lines and CRLF ends in a longer listing are tolerated.
TEST(ProcessListing, ParsesFieldsAndSkipsNoise) {
    struct Case {
        const char* line;
        std::vector<ProcessRecord> expected;
    };
    const Case cases[] = {
        {"  12\t 3   /a/b  c\\d\t e ", {{12, 3, "/a/b c/d e"}}},
        {"7 1", {{7, 1, ""}}},
        {"-5 -1 x", {{-5, -1, "x"}}},
        {"+7 +1 y", {{7, 1, "y"}}},
        {"+-7 1 y", {}},
        {"7 ++1 y", {}},
        {"  PID  PPID COMMAND", {}},
        {"abc 1 /Applications/Codex.app/Contents/MacOS/Codex", {}},
        {"5 x /bin/true", {}},
        {"2147483648 1 too-big", {}},
        {"5", {}},
        {"", {}},
        {"1 0 a\n\n  2 1 b\r\n", {{1, 0, "a"}, {2, 1, "b"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codex::parse_process_listing(c.line), c.expected) << c.line;
    }
}

// Matching starts from processes whose executable lies in a bundle and adds their descendants at
// any depth, down to 90 under 103, returning pids in ascending order. Only the executable counts:
// the vim argument (104), the .bak folder (106) and a bare Contents path (107) stay out. A quoted
// executable path with spaces matches, and trailing slashes on a bundle path make no difference.
TEST(ProcessListing, MatchesBundleProcessesAndTheirDescendants) {
    const std::string listing = R"LIST(  PID  PPID COMMAND
  100     1 /Applications/Codex.app/Contents/MacOS/Codex --flag
  101   100 "/Applications/Codex.app/Contents/Frameworks/Codex Helper (Renderer).app/Contents/MacOS/Codex Helper (Renderer)" --type=renderer
  102   101 /usr/bin/python3 worker.py
  103   102 /bin/sh -c sleep 5
   90   103 /bin/late-child-listed-first
  104     1 /usr/bin/vim /Applications/Codex.app/Contents/Resources/notes
  105     1 /Users/u/Applications/ChatGPT.app/Contents/MacOS/ChatGPT
  106   104 /Applications/Codex.app.bak/Contents/MacOS/Codex
  107     1 /Applications/Codex.app/Contents
  108     1 C:\Apps\Codex.app\Contents\MacOS\Codex.exe
  abc   100 /Applications/Codex.app/Contents/MacOS/Codex
)LIST";
    struct Case {
        std::vector<std::filesystem::path> bundles;
        std::vector<std::int32_t> expected;
    };
    const std::vector<std::int32_t> codex = {90, 100, 101, 102, 103};
    const Case cases[] = {
        {{"/Applications/Codex.app"}, codex},
        {{"/Applications/Codex.app/"}, codex},
        {{"/Applications/Codex.app//"}, codex},
        {{"/Users/u/Applications/ChatGPT.app"}, {105}},
        {{"/Applications/Codex.app", "/Users/u/Applications/ChatGPT.app"}, {90, 100, 101, 102, 103, 105}},
        {{"C:\\Apps\\Codex.app"}, {108}},
        {{"/Applications/Other.app"}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::string label = c.bundles.empty() ? "(none)" : c.bundles.front().string();
        EXPECT_EQ(codex::match_app_processes(listing, c.bundles), c.expected) << label;
    }
}

}  // namespace
