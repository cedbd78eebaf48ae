#include "core/sanitize.hpp"

#include <re2/re2.h>

#include <array>
#include <memory>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace core {

namespace {

// Everything in a path or address up to white space (Unicode sense), a quote or an angle bracket.
#define MORVEL_TAIL "[^\\t\\n\\x{0B}\\f\\r \\x{85}\\p{Z}\"'<>]+"
// What ends such a path: white space, a quote, an angle bracket, or the end of the text.
#define MORVEL_END "([\\t\\n\\x{0B}\\f\\r \\x{85}\\p{Z}\"'<>]|$)"

struct Row {
    const char* pattern;
    const char* answer;
};

constexpr std::array<Row, 15> kTable{{
    {"(?i)username.*password|password.*incorrect|invalid credentials|login failed", "用户名或密码错误。"},
    {"(?i)invalid params|invalid parameters|bad request", "请求参数无效，请检查填写内容。"},
    {"(?i)password login.*disabled|password authentication.*disabled", "当前服务已关闭密码登录。"},
    {"(?i)too many requests|rate limit|request.*frequent", "操作过于频繁，请稍后再试。"},
    {"(?i)unauthorized|not logged in|auth.*expired|token.*expired|session.*expired|session.*revoked",
     "登录会话已过期，请重新登录。"},
    {"(?i)user.*banned|user.*disabled|account.*disabled", "账号已被禁用，请联系管理员。"},
    {"(?i)timed out|timeout|operation was canceled|task was canceled", "请求超时，请检查网络后重试。"},
    {"(?i)sending the request|connection.*refused|name.*resolved|network.*unreachable|ssl|certificate|fetch failed",
     "无法连接服务器，请检查网络和服务地址。"},
    {"(?i)internal server error|database error|service unavailable|bad gateway|gateway timeout",
     "服务器暂时异常，请稍后重试。"},
    {"(?i)not found", "请求的接口不存在，请检查服务版本。"},
    {"(?i)too many redirects", "服务器跳转次数过多，请检查服务地址。"},
    // The system's and libraries' English texts of file-system failures (the program's own file
    // helpers already say these in Chinese, with the file).
    {"(?i)no space left on device|disk quota exceeded|database or disk is full|os error (?:28|122)\\b",
     "磁盘空间不足，请清理磁盘后重试。"},
    {"(?i)read-only file system|readonly database|os error 30\\b", "文件所在的磁盘或文件夹是只读的，无法写入。"},
    {"(?i)permission denied|operation not permitted|os error (?:1|13)\\b", "没有访问权限，请检查文件和文件夹的权限。"},
    {"(?i)no such file or directory|os error 2\\b", "文件或文件夹不存在。"},
}};

constexpr const char* kGeneric = "操作失败，请稍后重试。";
constexpr std::size_t kSanitizeLimit = 280;
constexpr std::size_t kRedactLimit = 800;

struct Patterns {
    RE2 key{"sk-[A-Za-z0-9._-]{8,}"};
    RE2 user_path{"(?i)(?:/Users/|[A-Za-z]:\\\\Users\\\\)" MORVEL_TAIL};
    RE2 address{"https?://" MORVEL_TAIL};
    RE2 chinese{"[\\x{3400}-\\x{9fff}]"};
    RE2 english{"[A-Za-z]{3,}"};
    RE2 short_key{"sk-[A-Za-z0-9._-]{6,}"};
    std::array<std::unique_ptr<RE2>, kTable.size()> table;
    // Home folders of the system the program runs on, hidden like macOS ones: any path below
    // "/home/", and the running user's own home folder wherever it lies ("/root", say), which
    // must be followed by "/" or end the path so that "/rootfs" stays.
    RE2 linux_home{"/home/" MORVEL_TAIL};
    std::unique_ptr<RE2> own_home;

    Patterns() {
        for (std::size_t i = 0; i < kTable.size(); ++i) table[i] = std::make_unique<RE2>(kTable[i].pattern);
        if (auto home = home_dir(); home && home->is_absolute()) {
            std::string folder = home->string();
            while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
            if (folder.size() > 1)
                own_home = std::make_unique<RE2>(RE2::QuoteMeta(folder) + "(?:/" MORVEL_TAIL ")?" MORVEL_END);
        }
    }
};

void hide_home_folders(const Patterns& p, std::string& s) {
    RE2::GlobalReplace(&s, p.linux_home, "[已隐藏路径]");
    if (p.own_home) RE2::GlobalReplace(&s, *p.own_home, "[已隐藏路径]\\1");
}

const Patterns& patterns() {
    static const Patterns p;  // compiled once for the whole run; RE2 objects are thread-safe
    return p;
}

}  // namespace

std::string sanitize_error_text(std::string_view text) {
    const Patterns& p = patterns();
    std::string s = utf8_valid(text);
    RE2::GlobalReplace(&s, p.key, "[已隐藏令牌]");
    RE2::GlobalReplace(&s, p.user_path, "[已隐藏路径]");
    hide_home_folders(p, s);
    RE2::GlobalReplace(&s, p.address, "[已隐藏地址]");
    s.resize(utf8_prefix(s, kSanitizeLimit).size());
    if (s.empty()) return kGeneric;
    for (std::size_t i = 0; i < kTable.size(); ++i) {
        if (RE2::PartialMatch(s, *p.table[i])) return kTable[i].answer;
    }
    if (RE2::PartialMatch(s, p.chinese) || !RE2::PartialMatch(s, p.english)) return s;
    return kGeneric;
}

std::string redact_api_keys(std::string_view text) {
    std::string s = utf8_valid(text);
    RE2::GlobalReplace(&s, patterns().short_key, "[已隐藏密钥]");
    s.resize(utf8_prefix(s, kRedactLimit).size());
    return s;
}

}  // namespace core
