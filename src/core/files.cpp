#include "core/files.hpp"

#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>  // renameat2

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/ids.hpp"

namespace core {

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string file_error_reason(int err) {
    switch (err) {
        case ENOSPC:
        case EDQUOT: return "磁盘空间不足，请清理磁盘后重试。";
        case EROFS: return "所在的磁盘或文件夹是只读的。";
        case EACCES:
        case EPERM: return "没有访问权限，请检查文件和文件夹的权限。";
        case ENOENT: return "文件或文件夹不存在。";
        case ENOTDIR: return "路径中有一项不是文件夹。";
        case EISDIR: return "这是一个文件夹，不是文件。";
        case EEXIST: return "同名的文件已经存在。";
        case EIO: return "磁盘读写出错。";
        case EMFILE:
        case ENFILE: return "同时打开的文件过多，请稍后重试。";
        case ENAMETOOLONG: return "路径过长。";
        case ELOOP: return "符号链接层数过多。";
        case EBUSY:
        case ETXTBSY: return "文件正被其他程序占用。";
        case EXDEV: return "不能跨磁盘移动文件。";
        case EFBIG: return "文件超过了系统允许的大小。";
        default: return "系统错误（错误号 " + std::to_string(err) + "）。";
    }
}

std::string file_error_text(FileAction action, int err, const std::filesystem::path& file) {
    const char* verb = action == FileAction::Read ? "无法读取 " : action == FileAction::Write ? "无法写入 " : "无法创建文件夹 ";
    std::filesystem::path name = file.filename();
    if (name.empty()) name = file.parent_path().filename();  // "folder/"
    if (name.empty()) name = file;
    return verb + name.string() + "：" + file_error_reason(err);
}

Status ensure_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec) return {};
    // create_directories also fails on an existing folder reached through a symlink in some
    // versions; a folder that exists now is what the caller wanted.
    if (std::filesystem::is_directory(dir)) return {};
    return fail(file_error_text(FileAction::CreateFolder, ec.value(), dir));
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

namespace {

// Closes the descriptor and removes the temporary file unless it was renamed away.
class TempFile {
public:
    TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~TempFile() {
        fd_.reset();
        if (!renamed_) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    int fd() const { return fd_.get(); }
    void mark_renamed() { renamed_ = true; }

private:
    std::filesystem::path path_;
    UniqueFd fd_;
    bool renamed_ = false;
};

}  // namespace

Result<std::filesystem::path> link_target(std::filesystem::path p) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        std::error_code ec;
        std::filesystem::path next = std::filesystem::read_symlink(p, ec);
        if (ec) return fail(os_error_text(ec.value()));
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    return fail(os_error_text(ELOOP));
}

namespace {

std::filesystem::path temp_beside(const std::filesystem::path& file, std::string_view tag = "brisant") {
    std::string name = file.has_filename() ? file.filename().string() : std::string("data");
    return file.parent_path() / ("." + name + "." + std::string(tag) + "-" + uuid_v4() + ".tmp");
}

}  // namespace

Status write_atomic(const std::filesystem::path& target, std::string_view bytes, FileMode mode,
                    std::string_view temp_tag) {
    if (target.empty() || target.parent_path().empty() || target == target.root_path()) return fail("文件路径无效。");
    auto real = link_target(target);
    if (!real) return fail(real.error());
    const std::filesystem::path& file = *real;
    if (auto st = ensure_dir(file.parent_path()); !st) return st;

    const std::filesystem::path temp = temp_beside(file, temp_tag);
    // A secret is never readable by others, not even for the moment before the bits are fixed.
    const mode_t create_mode = mode == FileMode::Secret ? 0600 : 0666;
    // Every failure names the file being replaced, not the temporary one beside it.
    auto failed = [&file](int err) { return fail(file_error_text(FileAction::Write, err, file)); };
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode);
    if (fd < 0) return failed(errno);
    TempFile out(temp, fd);

    struct stat old {};
    if (mode == FileMode::Secret) {
        // Also when the file was readable by others before: it now holds a key or a login.
        if (::fchmod(fd, 0600) != 0) return failed(errno);
    } else if (::stat(file.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        if (::fchmod(fd, old.st_mode & 07777) != 0) return failed(errno);
    }
    if (int err = write_all(fd, bytes)) return failed(err);
    if (::fsync(fd) != 0) return failed(errno);
    if (::rename(temp.c_str(), file.c_str()) != 0) return failed(errno);
    out.mark_renamed();
    return {};
}

namespace {

// Gives an existing file a second name `aside` in its folder, so that it can be put back by one
// rename whether or not its bytes can be read. Where hard links are refused, a copy of its bytes
// and permission bits does as well.
Status keep_aside(const std::filesystem::path& file, const std::filesystem::path& aside) {
    if (::link(file.c_str(), aside.c_str()) == 0) return {};
    const int link_err = errno;
    auto bytes = read_file_status(file);
    struct stat st {};
    if (!bytes || ::stat(file.c_str(), &st) != 0) return fail(os_error_text(link_err));
    int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(os_error_text(errno));
    TempFile copy(aside, fd);
    if (::fchmod(fd, st.st_mode & 07777) != 0) return fail(os_error_text(errno));
    if (int err = write_all(fd, *bytes)) return fail(os_error_text(err));
    if (::fsync(fd) != 0) return fail(os_error_text(errno));
    copy.mark_renamed();  // kept: it is the copy
    return {};
}

struct Slot {
    std::filesystem::path file;                  // what the step replaces or removes
    bool existed = false;
    std::optional<std::filesystem::path> aside;  // the old file's second name during the change
    bool ran = false;
};

}  // namespace

Status replace_files(const std::vector<FileChange>& changes, const ReplaceOptions& options) {
    std::vector<Slot> slots;
    auto drop_asides = [&slots] {
        for (const auto& s : slots)
            if (s.aside) ::unlink(s.aside->c_str());
    };
    for (const auto& c : changes) {
        Slot s;
        if (c.content) {
            auto real = link_target(c.path);
            if (!real) {
                drop_asides();
                return fail(real.error());
            }
            s.file = *real;
        } else {
            s.file = c.path;  // a link is removed itself; what it points to is left alone
        }
        struct stat st {};
        s.existed = ::lstat(s.file.c_str(), &st) == 0;
        if (s.existed && c.content) {
            std::filesystem::path aside = temp_beside(s.file);
            if (auto kept = keep_aside(s.file, aside); !kept) {
                drop_asides();
                return fail("无法在修改前保留 " + s.file.string() + " 的原有内容（" + kept.error() + "），未做任何修改。");
            }
            s.aside = std::move(aside);
        }
        slots.push_back(std::move(s));
    }

    Status result;
    for (std::size_t i = 0; i < changes.size() && result; ++i) {
        Slot& s = slots[i];
        s.ran = true;
        if (changes[i].content) {
            result = write_atomic(s.file, *changes[i].content, changes[i].mode);
        } else if (s.existed) {
            std::filesystem::path aside = temp_beside(s.file);
            if (::rename(s.file.c_str(), aside.c_str()) != 0) {
                result = fail(os_error_text(errno));
            } else {
                s.aside = std::move(aside);
            }
        }
    }
    if (result && options.finish) result = options.finish();
    if (result) {
        drop_asides();
        return result;
    }
    bool incomplete = false;
    for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
        if (!it->ran) continue;
        if (it->aside) {
            if (::rename(it->aside->c_str(), it->file.c_str()) != 0) incomplete = true;
            else it->aside.reset();
        } else if (!it->existed) {
            if (::unlink(it->file.c_str()) != 0 && errno != ENOENT) incomplete = true;  // made by this change
        }
    }
    // Those not renamed back: steps that never ran (their file is untouched), or a put-back that
    // failed, whose old file is better kept under its second name than lost.
    for (const auto& s : slots)
        if (s.aside && !s.ran) ::unlink(s.aside->c_str());
    if (options.put_back_incomplete) *options.put_back_incomplete = incomplete;
    return result;
}

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return fail(os_error_text(errno));
    // A file system without the flag: a hard link fails on an existing name just the same.
    if (::link(from.c_str(), to.c_str()) != 0) return fail(os_error_text(errno));
    ::unlink(from.c_str());
    return {};
}

Result<std::string> read_file_status(const std::filesystem::path& path) {
    // Non-blocking, so that opening a pipe returns at once instead of waiting for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    auto unreadable = [&path](int err) { return fail(file_error_text(FileAction::Read, err, path), ErrorKind::Unreadable); };
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            return fail(file_error_text(FileAction::Read, err, path), ErrorKind::NotFound);
        return unreadable(err);
    }
    const UniqueFd owner(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return unreadable(errno);
    if (S_ISDIR(st.st_mode)) return unreadable(EISDIR);
    if (!S_ISREG(st.st_mode)) {
        std::string name = path.filename().empty() ? path.string() : path.filename().string();
        return fail("无法读取 " + name + "：不是普通文件。", ErrorKind::Unreadable);
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unreadable(errno);
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    auto read = read_file_status(path);
    if (!read) return std::nullopt;
    return std::move(*read);
}

}  // namespace core
