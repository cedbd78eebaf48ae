#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/sanitize.hpp"

namespace {

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const std::string kGeneric = "操作失败，请稍后重试。";

struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(SanitizeErrorText, Cases) {
    const Case cases[] = {
        // Hiding rules.
        {"key with seven characters is kept", "密钥 sk-abcdefg 无效", "密钥 sk-abcdefg 无效"},
        {"key with eight or more characters is hidden whole", "密钥 sk-abcDEF12.x_y-z 无效", "密钥 [已隐藏令牌] 无效"},
        {"text that is only a key", "sk-ABCDEFGH12", "[已隐藏令牌]"},
        {"home path in a Chinese sentence", "无法读取 /Users/alice/Library/x.json 文件", "无法读取 [已隐藏路径] 文件"},
        {"home path, any case", "读取 /users/Bob/a 失败", "读取 [已隐藏路径] 失败"},
        {"Windows home path", "打开 C:\\Users\\bob\\a.txt 失败", "打开 [已隐藏路径] 失败"},
        {"path ends at a quote", "文件 \"/Users/bob/a\" 不存在", "文件 \"[已隐藏路径]\" 不存在"},
        {"path ends at Unicode white space", "路径 /Users/bob/x\u3000失败", "路径 [已隐藏路径]\u3000失败"},
        {"English with an address keeps the placeholder", "error sending request for url https://relay.example/api/user",
         "error sending request for url [已隐藏地址]"},
        // Hiding comes before the table: words inside hidden parts never match it.
        {"address hidden before the table", "https://ssl.example.com/timeout", "[已隐藏地址]"},
        {"path hidden before the table", "/Users/timeout/ssl", "[已隐藏路径]"},
        // The cap counts characters, after hiding.
        {"300 Chinese characters keep 280", repeat("错", 300), repeat("错", 280)},
        {"cap after hiding", repeat("错", 275) + " https://relay.example/a/very/long/path",
         repeat("错", 275) + " [已隐藏"},
        // Table: first matching row, anywhere, any case; "." stops at a line break.
        {"connection refused", "Connection refused (os error 61)", "无法连接服务器，请检查网络和服务地址。"},
        {"redirect loop", "too many redirects", "服务器跳转次数过多，请检查服务地址。"},
        {"row 5 before row 7", "session expired after timeout", "登录会话已过期，请重新登录。"},
        {"row 1 before row 4", "login failed: rate limit", "用户名或密码错误。"},
        {"row 7 before rows 9 and 10", "Not Found: gateway timeout", "请求超时，请检查网络后重试。"},
        {"not found", "HTTP 404 Not Found", "请求的接口不存在，请检查服务版本。"},
        {"upper case", "502 BAD GATEWAY", "服务器暂时异常，请稍后重试。"},
        {"Chinese sentence with an English keyword", "网络请求 timeout 了", "请求超时，请检查网络后重试。"},
        {"row 3", "Password login is disabled", "当前服务已关闭密码登录。"},
        {"dot does not cross a line break", "session\nexpired", kGeneric},
        // Chinese and English tests.
        {"error sending request is not in the table", "error sending request for url", kGeneric},
        {"no three letters in a row", "ab 12", "ab 12"},
        {"punctuation only", "??", "??"},
        {"three letters", "abc", kGeneric},
        {"English with a Chinese character", "disk 满了 full", "disk 满了 full"},
        {"lowest Han character counts", "abc \u3400", "abc \u3400"},
        {"characters past U+9FFF do not", "abc \uac00", kGeneric},
        {"empty", "", kGeneric},
        // Raw bytes that are no UTF-8 become U+FFFD so the text can go into JSON.
        {"invalid UTF-8", "失败\xff", "失败\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::sanitize_error_text(c.input), c.expected);
    }
}

// The English texts of file-system failures that still come from the system and the libraries
// (libzip, SQLite, std::filesystem) name the reason in Chinese instead of the generic sentence.
TEST(SanitizeErrorText, FileSystemFailures) {
    const std::string no_space = "磁盘空间不足，请清理磁盘后重试。";
    const std::string read_only = "文件所在的磁盘或文件夹是只读的，无法写入。";
    const std::string no_access = "没有访问权限，请检查文件和文件夹的权限。";
    const std::string missing = "文件或文件夹不存在。";
    const Case cases[] = {
        {"no space", "No space left on device (os error 28)", no_space},
        {"libzip write error", "Write error: No space left on device", no_space},
        {"quota", "Disk quota exceeded (os error 122)", no_space},
        {"SQLite full", "database or disk is full", no_space},
        {"read-only", "Read-only file system (os error 30)", read_only},
        {"SQLite read-only", "attempt to write a readonly database", read_only},
        {"permission", "Permission denied (os error 13)", no_access},
        {"not permitted", "Operation not permitted (os error 1)", no_access},
        {"std::filesystem", "filesystem error: cannot create directories: Permission denied", no_access},
        {"missing", "No such file or directory (os error 2)", missing},
        // Other numbers are not caught by a number that begins the same.
        {"is a directory", "Is a directory (os error 21)", kGeneric},
        {"bad file number", "Bad file descriptor (os error 9)", kGeneric},
        // The program's own Chinese texts pass as they are.
        {"Chinese with the file", "无法写入 config.toml：磁盘空间不足，请清理磁盘后重试。",
         "无法写入 config.toml：磁盘空间不足，请清理磁盘后重试。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::sanitize_error_text(c.input), c.expected);
    }
}

// The home folders of the system the program runs on are hidden as macOS ones are: any path
// below /home/, and the running user's own home folder wherever it lies.
TEST(SanitizeErrorText, HidesThisSystemsHomeFolders) {
    const char* env_home = std::getenv("HOME");
    ASSERT_NE(env_home, nullptr);
    std::string home = env_home;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    ASSERT_GT(home.size(), 1u) << "a home folder other than / is needed here";
    std::vector<Case> cases = {
        {"a path below /home/", "无法写入 /home/alice/.config/app/settings.json 请检查权限。", "无法写入 [已隐藏路径] 请检查权限。"},
        {"own home folder, a file below it", "无法读取 " + home + "/.zcode/v2/provider_config.json 文件",
         "无法读取 [已隐藏路径] 文件"},
        {"own home folder alone, before a quote", "目录 \"" + home + "\" 不可写", "目录 \"[已隐藏路径]\" 不可写"},
        {"own home folder alone, at the end", "目录 " + home, "目录 [已隐藏路径]"},
    };
    if (home.rfind("/home/", 0) != 0)
        cases.push_back({"a longer name that only begins like it is kept", "目录 " + home + "fs/x 不可写",
                         "目录 " + home + "fs/x 不可写"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::sanitize_error_text(c.input), c.expected);
    }
}

TEST(RedactApiKeys, Cases) {
    const Case cases[] = {
        {"five key characters kept", "key sk-abcde", "key sk-abcde"},
        {"six key characters hidden", "key sk-abcdef", "key [已隐藏密钥]"},
        {"every key hidden, rest kept", "Bearer sk-abc.DEF_12-x and sk-zzzzzzzz done",
         "Bearer [已隐藏密钥] and [已隐藏密钥] done"},
        {"English is not replaced", "connection refused", "connection refused"},
        {"900 characters keep 800", repeat("密", 900), repeat("密", 800)},
        {"cap after hiding", "sk-" + repeat("a", 900), "[已隐藏密钥]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::redact_api_keys(c.input), c.expected);
    }
}

}  // namespace
