#include "core/files.hpp"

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

Status ensure_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec) return {};
    // create_directories also fails on an existing folder reached through a symlink in some
    // versions; a folder that exists now is what the caller wanted.
    if (std::filesystem::is_directory(dir)) return {};
    return fail(os_error_text(ec.value()));
}

namespace {

// Closes the descriptor and removes the temporary file unless it was renamed away.
class TempFile {
public:
    TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!renamed_) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    int fd() const { return fd_; }
    void mark_renamed() { renamed_ = true; }

private:
    std::filesystem::path path_;
    int fd_;
    bool renamed_ = false;
};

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

}  // namespace

Status write_atomic(const std::filesystem::path& target, std::string_view bytes, FileMode mode) {
    const std::filesystem::path parent = target.parent_path();
    if (target.empty() || parent.empty() || target == target.root_path()) return fail("文件路径无效。");
    if (auto st = ensure_dir(parent); !st) return st;

    std::string name = target.has_filename() ? target.filename().string() : std::string("data");
    const std::filesystem::path temp = parent / ("." + name + ".brisant-" + uuid_v4() + ".tmp");

    // A secret is never readable by others, not even for the moment before the bits are fixed.
    const mode_t create_mode = mode == FileMode::Secret ? 0600 : 0666;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode);
    if (fd < 0) return fail(os_error_text(errno));
    TempFile file(temp, fd);

    struct stat old {};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        if (::fchmod(fd, old.st_mode & 07777) != 0) return fail(os_error_text(errno));
    }
    if (int err = write_all(fd, bytes)) return fail(os_error_text(err));
    if (::fsync(fd) != 0) return fail(os_error_text(errno));
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
    file.mark_renamed();
    return {};
}

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return fail(os_error_text(errno));
    // A file system without the flag: a hard link fails on an existing name just the same.
    if (::link(from.c_str(), to.c_str()) != 0) return fail(os_error_text(errno));
    ::unlink(from.c_str());
    return {};
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {  // a folder, or an I/O error
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace core
