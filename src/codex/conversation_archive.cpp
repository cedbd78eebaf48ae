#include "codex/conversation_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <set>

#include "codex/session_files.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace codex {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr const char* kSingleFiles[] = {"state_5.sqlite", ".codex-global-state.json", "session_index.jsonl"};
constexpr const char* kDatabaseName = "state_5.sqlite";
constexpr const char* kManifestName = "manifest.json";
// Entries of 4 GiB or more would need the ZIP64 extension, which these archives never use.
constexpr std::uint64_t kMaxEntrySize = 0xFFFFFFFFull - 1;
// A manifest larger than this is not one this program wrote: one for 100,000 files is about
// 15 MB. Its parsed form costs up to 20 times its text, so the count of values is capped as well
// (four per file: 500,000 files, about 120 MB at worst).
constexpr std::uint64_t kMaxManifestSize = 64ull << 20;
constexpr std::size_t kMaxManifestValues = 2'000'000;
constexpr std::size_t kChunk = 1 << 16;
constexpr std::size_t kReadPiece = 1 << 18;
constexpr zip_uint32_t kDeflateLevel = 6;

std::string error_text_of(int err) { return core::os_error_text(err ? err : EIO); }

std::string zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// --- writing ------------------------------------------------------------------------------

// The state shared by the entry sources of one archive while libzip writes it.
struct ArchiveJob {
    std::size_t count = 0;
    std::size_t done = 0;
    Manifest manifest;
    std::string failure;  // the first failure, in our words
    const ArchiveReporter* reporter = nullptr;
};

// One entry's data as libzip asks for it while it writes the archive (it asks for the size just
// before it writes the entry, then opens, reads and closes it).
struct EntryFeed {
    zip_error_t error{};

    EntryFeed() { zip_error_init(&error); }
    virtual ~EntryFeed() { zip_error_fini(&error); }
    EntryFeed(const EntryFeed&) = delete;
    EntryFeed& operator=(const EntryFeed&) = delete;

    virtual bool size(std::uint64_t& out) = 0;
    virtual bool open() = 0;
    virtual zip_int64_t read(void* data, zip_uint64_t len) = 0;
    virtual void close() {}

    zip_int64_t command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                      ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
            case ZIP_SOURCE_STAT: {
                std::uint64_t n = 0;
                if (!size(n)) return -1;
                auto* st = static_cast<zip_stat_t*>(data);
                zip_stat_init(st);
                st->valid |= ZIP_STAT_SIZE;
                st->size = n;
                return sizeof(*st);
            }
            case ZIP_SOURCE_OPEN:
                return open() ? 0 : -1;
            case ZIP_SOURCE_READ:
                return read(data, len);
            case ZIP_SOURCE_CLOSE:
                close();
                return 0;
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&error, data, len);
            case ZIP_SOURCE_FREE:
                return 0;
            default:
                zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }
};

zip_int64_t feed_command(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<EntryFeed*>(self)->command(data, len, cmd);
}

// Feeds one file, hashing the bytes as they pass, so each file is read once and never held whole.
struct FileFeed : EntryFeed {
    ArchiveJob* job = nullptr;
    std::size_t index = 0;  // position in the list, from 0
    std::string read_path;  // the file, or the database snapshot standing in for it (a string:
                            // thousands of these are held, and a path keeps its parts as well)
    std::string archive_path;
    int fd = -1;
    bool listed = true;     // false: an entry kept beside the data, outside the manifest
    bool sized = false;
    std::uint64_t bytes = 0;
    std::uint64_t done = 0;  // handed to libzip
    std::string buffer;      // read from the file, only while the entry is written
    std::size_t at = 0;      // handed out of `buffer`
    std::unique_ptr<core::Sha256> sha;

    ~FileFeed() override {
        if (fd >= 0) ::close(fd);
    }

    bool fail(std::string text, int zip_code, int err = 0) {
        if (job->failure.empty()) job->failure = std::move(text);
        zip_error_set(&error, zip_code, err);
        return false;
    }

    // The size comes from the file's status, so that no descriptor is held while libzip asks
    // every entry for its size up front: only the entry being written has its file open.
    bool size(std::uint64_t& out) override {
        struct stat st {};
        if (::stat(read_path.c_str(), &st) != 0) return fail(error_text_of(errno), ZIP_ER_READ, errno);
        bytes = static_cast<std::uint64_t>(st.st_size);
        if (bytes > kMaxEntrySize) return fail("文件大于 4 GiB，无法放入备份：" + archive_path, ZIP_ER_INVAL);
        sized = true;
        out = bytes;
        return true;
    }

    bool open() override {
        std::uint64_t ignored = 0;
        if (!sized && !size(ignored)) return false;
        if (fd < 0) {
            fd = ::open(read_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return fail(error_text_of(errno), ZIP_ER_OPEN, errno);
        }
        sha = std::make_unique<core::Sha256>();
        done = 0;
        buffer.clear();
        at = 0;
        return true;
    }

    // libzip asks for a few KiB at a time; the file is read in larger pieces (hashed as they
    // come) and handed out from them.
    zip_int64_t read(void* data, zip_uint64_t len) override {
        if (at == buffer.size()) {
            const std::uint64_t left = bytes - done;
            if (left == 0) return 0;
            buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadPiece)));
            ssize_t n;
            do {
                n = ::read(fd, buffer.data(), buffer.size());
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                fail(error_text_of(errno), ZIP_ER_READ, errno);
                return -1;
            }
            if (n == 0) {
                // The file shrank after its size was taken: the entry would not match it.
                fail("文件在备份过程中发生了变化：" + archive_path, ZIP_ER_READ);
                return -1;
            }
            buffer.resize(static_cast<std::size_t>(n));
            at = 0;
            sha->update(buffer);
        }
        const std::size_t n = std::min<std::size_t>(buffer.size() - at, static_cast<std::size_t>(len));
        std::copy_n(buffer.data() + at, n, static_cast<char*>(data));
        at += n;
        done += n;
        return static_cast<zip_int64_t>(n);
    }

    void close() override {
        if (fd >= 0) ::close(fd);
        fd = -1;
        std::string().swap(buffer);
        at = 0;
        if (done != bytes || !sha || !listed) return;
        job->manifest.files[index] = ManifestFile{archive_path, done, sha->hex()};
        sha.reset();
        ++job->done;
        if (job->reporter && *job->reporter) (*job->reporter)(index + 1, job->count, archive_path);
    }
};

// manifest.json, made once every file before it has been written, so it lists what was read.
struct ManifestFeed : EntryFeed {
    ArchiveJob* job = nullptr;
    std::string text;
    bool built = false;
    std::size_t offset = 0;

    bool build() {
        if (built) return true;
        if (job->done != job->count) {
            if (job->failure.empty()) job->failure = "备份文件写入顺序异常。";
            zip_error_set(&error, ZIP_ER_INTERNAL, 0);
            return false;
        }
        text = manifest_text(job->manifest);
        built = true;
        return true;
    }

    bool size(std::uint64_t& out) override {
        if (!build()) return false;
        out = text.size();
        return true;
    }

    bool open() override {
        offset = 0;
        return build();
    }

    zip_int64_t read(void* data, zip_uint64_t len) override {
        const std::size_t n = std::min<std::size_t>(text.size() - offset, static_cast<std::size_t>(len));
        std::copy_n(text.data() + offset, n, static_cast<char*>(data));
        offset += n;
        return static_cast<zip_int64_t>(n);
    }
};

// Adds one entry with the archive's fixed options; the source is freed on failure.
core::Status add_entry(zip_t* za, const std::string& name, zip_source_t* source) {
    if (!source) return core::fail(zip_strerror(za));
    zip_int64_t index = zip_file_add(za, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);
        return core::fail(zip_strerror(za));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    // Deflate at zlib's default level 6 (libzip on its own would take 9, several times slower for
    // little gain); 1980-01-01 00:00:00, the earliest time a ZIP entry can carry: time 0, date
    // (0 << 9 | 1 << 5 | 1).
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, kDeflateLevel) != 0 || zip_file_set_dostime(za, i, 0, 0x21, 0) != 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, 0100600u << 16) != 0)
        return core::fail(zip_strerror(za));
    return {};
}

// A consistent copy of a database through SQLite's backup interface; the error is SQLite's text.
core::Status copy_database(const fs::path& database, const fs::path& copy) {
    auto db = core::sqlite::Database::open(database, core::sqlite::Database::Mode::ReadOnly);
    if (!db) return core::fail(db.error());
    return db->copy_to(copy);
}

bool looks_like_sqlite(const fs::path& file) {
    static constexpr char kMagic[] = "SQLite format 3";  // 16 bytes with its NUL
    std::string head(16, '\0');
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = ::read(fd, head.data(), head.size());
    ::close(fd);
    return n == 16 && head == std::string_view(kMagic, 16);
}

std::tm utc_tm(std::chrono::system_clock::time_point tp) {
    const std::time_t t = std::chrono::system_clock::to_time_t(tp);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

// --- reading ------------------------------------------------------------------------------

const char* type_name(const Json& v) {
    if (v.is_boolean()) return "布尔值";
    if (v.is_string()) return "文本";
    if (v.is_array()) return "数组";
    if (v.is_object()) return "对象";
    if (v.is_null()) return "null";
    return "数字";
}

core::Result<const Json*> required(const Json& object, const char* key) {
    const Json* v = core::json_get(object, key);
    if (!v) return core::fail(std::string("manifest.json 无效：缺少字段 ") + key + "。");
    return v;
}

core::Error wrong_type(const char* key, const char* expected, const Json& v) {
    return core::fail(std::string("manifest.json 无效：字段 ") + key + " 应为" + expected + "，实际为" + type_name(v) +
                      "。");
}

core::Result<std::string> read_text(const Json& object, const char* key) {
    auto v = required(object, key);
    if (!v) return core::fail(v.error());
    if (!(*v)->is_string()) return wrong_type(key, "文本", **v);
    return (*v)->get<std::string>();
}

core::Result<std::uint64_t> read_unsigned(const Json& object, const char* key, std::uint64_t max) {
    auto v = required(object, key);
    if (!v) return core::fail(v.error());
    const Json& n = **v;
    const bool fits = n.is_number_unsigned() || (n.is_number_integer() && n.get<std::int64_t>() >= 0);
    if (!fits || n.get<std::uint64_t>() > max) return wrong_type(key, "不超过范围的非负整数", n);
    return n.get<std::uint64_t>();
}

}  // namespace

// --- collecting ---------------------------------------------------------------------------

std::vector<BackupFile> collect_backup_files(const fs::path& codex_home) {
    std::vector<BackupFile> files;
    for (const char* name : kSingleFiles) {
        fs::path p = codex_home / name;
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) files.push_back({p, name});
    }
    for (const char* folder : kSessionFolders) {
        const fs::path root = codex_home / folder;
        std::error_code ec;
        if (!fs::is_directory(root, ec)) continue;
        for_each_regular_file(root, [&](const fs::path& file) {
            fs::path rel = file.lexically_relative(root);
            if (rel.empty()) return;
            std::string text = core::utf8_valid(rel.native());
            for (char& c : text)
                if (c == '\\') c = '/';
            files.push_back({file, std::string(folder) + "/" + text});
        });
    }
    return files;
}

// --- manifest -----------------------------------------------------------------------------

std::string manifest_text(const Manifest& m) {
    Json files = Json::array();
    for (const auto& f : m.files) {
        Json e = Json::object();
        e["path"] = f.path;
        e["length"] = f.length;
        e["sha256"] = f.sha256;
        files.push_back(std::move(e));
    }
    Json j = Json::object();
    j["formatVersion"] = m.format_version;
    j["excludesAuth"] = m.excludes_auth;
    j["platform"] = m.platform;
    j["createdAtUtc"] = m.created_at_utc;
    j["files"] = std::move(files);
    return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

core::Result<Manifest> parse_manifest(std::string_view text) {
    // Every value is preceded by a comma or opens a container (strings may hold more of both, so
    // this counts at least the values): the cap holds before anything is built.
    const auto marks = std::count_if(text.begin(), text.end(), [](char c) { return c == ',' || c == '[' || c == '{'; });
    if (static_cast<std::size_t>(marks) > kMaxManifestValues) return core::fail("manifest.json 过大，不是有效的备份清单。");
    auto parsed = core::read_json(text);
    if (!parsed) return core::fail("manifest.json 不是有效的 JSON。");
    const Json& j = *parsed;
    if (!j.is_object()) return wrong_type("manifest", "对象", j);
    Manifest m;
    auto version = read_unsigned(j, "formatVersion", std::numeric_limits<std::uint32_t>::max());
    if (!version) return core::fail(version.error());
    m.format_version = static_cast<std::uint32_t>(*version);
    auto excludes = required(j, "excludesAuth");
    if (!excludes) return core::fail(excludes.error());
    if (!(*excludes)->is_boolean()) return wrong_type("excludesAuth", "布尔值", **excludes);
    m.excludes_auth = (*excludes)->get<bool>();
    auto platform = read_text(j, "platform");
    if (!platform) return core::fail(platform.error());
    m.platform = *platform;
    auto created = read_text(j, "createdAtUtc");
    if (!created) return core::fail(created.error());
    m.created_at_utc = *created;
    auto files = required(j, "files");
    if (!files) return core::fail(files.error());
    if (!(*files)->is_array()) return wrong_type("files", "数组", **files);
    for (const Json& item : **files) {
        if (!item.is_object()) return wrong_type("files", "对象数组", item);
        ManifestFile f;
        auto path = read_text(item, "path");
        if (!path) return core::fail(path.error());
        auto length = read_unsigned(item, "length", std::numeric_limits<std::uint64_t>::max());
        if (!length) return core::fail(length.error());
        auto sha = read_text(item, "sha256");
        if (!sha) return core::fail(sha.error());
        m.files.push_back({*path, *length, *sha});
    }
    return m;
}

std::string utc_rfc3339(std::chrono::system_clock::time_point tp) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(tp);
    const auto nanos = duration_cast<nanoseconds>(tp - secs).count();
    std::tm tm = utc_tm(secs);
    char base[32];
    std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = base;
    if (nanos != 0) {
        char frac[32];
        if (nanos % 1000000 == 0) std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1000000));
        else if (nanos % 1000 == 0) std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1000));
        else std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
        out += frac;
    }
    return out + "+00:00";
}

std::string archive_file_name(std::string_view prefix, std::chrono::system_clock::time_point finished) {
    std::tm tm = utc_tm(finished);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    return std::string(prefix) + "-" + stamp + "-" + core::uuid_v4().substr(0, 8) + ".zip";
}

Json ArchiveResult::to_json() const {
    Json j = Json::object();
    j["path"] = path.string();
    j["fileCount"] = file_count;
    j["size"] = size;
    return j;
}

// --- the archive --------------------------------------------------------------------------

core::Result<ArchiveResult> create_backup_archive(const fs::path& codex_home, const fs::path& backup_dir,
                                                  std::string_view prefix, const ArchiveReporter& reporter,
                                                  const ArchiveNotice& notice) {
    return create_backup_archive(collect_backup_files(codex_home), backup_dir, prefix, reporter, notice);
}

core::Result<ArchiveResult> create_backup_archive(const std::vector<BackupFile>& files, const fs::path& backup_dir,
                                                  std::string_view prefix, const ArchiveReporter& reporter,
                                                  const ArchiveNotice& notice) {
    if (files.empty()) return core::fail(kNoConversationData);

    ArchiveJob job;
    job.count = files.size();
    job.reporter = &reporter;
    job.manifest.created_at_utc = utc_rfc3339(std::chrono::system_clock::now());
    job.manifest.files.resize(files.size());

    core::RemoveOnExit cleanup;
    std::vector<std::unique_ptr<FileFeed>> feeds;
    auto feed_of = [&](std::size_t index, std::string archive_path, std::string read_path) {
        auto feed = std::make_unique<FileFeed>();
        feed->job = &job;
        feed->index = index;
        feed->archive_path = std::move(archive_path);
        feed->read_path = std::move(read_path);
        return feed;
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto feed = feed_of(i, files[i].archive_path, files[i].path.native());
        std::unique_ptr<FileFeed> log_feed;
        if (files[i].archive_path == kDatabaseName && looks_like_sqlite(files[i].path)) {
            // A consistent copy through SQLite: the raw file alone misses rows that are still in
            // its write-ahead log.
            fs::path snapshot = backup_dir / (".state_5.snapshot-" + core::uuid_v4() + ".sqlite");
            cleanup.paths.push_back(snapshot);
            cleanup.paths.push_back(snapshot.string() + "-journal");
            auto copied = copy_database(files[i].path, snapshot);
            if (copied) {
                feed->read_path = snapshot.native();
            } else {
                // SQLite refuses the database (damaged): its bytes are still worth keeping, and
                // so are those of its log, which hold the rows not yet in the file. The log goes
                // in beside the database, outside the manifest, so that a restore ignores it.
                std::string log = files[i].path.native() + "-wal";
                std::error_code ec;
                if (fs::is_regular_file(log, ec)) {
                    log_feed = feed_of(i, std::string(kDatabaseName) + "-wal", log);
                    log_feed->listed = false;
                }
                if (notice)
                    notice("Codex 对话数据库无法通过 SQLite 读取（" + copied.error() +
                           "），已按原始字节备份 state_5.sqlite" + (log_feed ? " 及其 -wal 文件。" : "。"));
            }
        }
        feeds.push_back(std::move(feed));
        if (log_feed) feeds.push_back(std::move(log_feed));
    }
    ManifestFeed manifest_feed;
    manifest_feed.job = &job;

    // libzip writes the whole archive when it is closed, reading each entry's source in order.
    const fs::path partial = backup_dir / ("." + std::string(prefix) + "-" + core::uuid_v4() + ".zip.partial");
    cleanup.paths.push_back(partial);
    int zip_code = 0;
    zip_t* za = zip_open(partial.c_str(), ZIP_CREATE | ZIP_EXCL, &zip_code);
    if (!za) return core::fail(zip_error_text(zip_code));
    auto abandon = [&](std::string text) {
        zip_discard(za);
        return core::fail(std::move(text));
    };
    for (auto& feed : feeds) {
        zip_source_t* source = zip_source_function(za, feed_command, static_cast<EntryFeed*>(feed.get()));
        if (auto added = add_entry(za, feed->archive_path, source); !added) return abandon(added.error());
    }
    zip_source_t* source = zip_source_function(za, feed_command, static_cast<EntryFeed*>(&manifest_feed));
    if (auto added = add_entry(za, kManifestName, source); !added) return abandon(added.error());
    if (zip_close(za) != 0) {
        std::string text = !job.failure.empty() ? job.failure : std::string(zip_strerror(za));
        return abandon(text);
    }

    // Durable before it gets its name.
    int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::fail(error_text_of(errno));
    struct stat st {};
    const bool synced = ::fsync(fd) == 0 && ::fstat(fd, &st) == 0;
    const int sync_err = errno;
    ::close(fd);
    if (!synced) return core::fail(error_text_of(sync_err));

    for (int attempt = 0;; ++attempt) {
        fs::path target = backup_dir / archive_file_name(prefix, std::chrono::system_clock::now());
        auto moved = core::rename_no_replace(partial, target);
        if (moved) return ArchiveResult{target, files.size(), static_cast<std::uint64_t>(st.st_size)};
        // Another archive took this name in the same second: draw a new random part.
        if (errno != EEXIST || attempt >= 8) return core::fail(moved.error());
    }
}

// --- reading ------------------------------------------------------------------------------

bool is_restorable_path(std::string_view path) {
    std::string p(path);
    for (char& c : p)
        if (c == '\\') c = '/';
    for (const char* name : kSingleFiles)
        if (p == name) return true;
    return p.starts_with("sessions/") || p.starts_with("archived_sessions/");
}

struct BackupArchive::Zip {
    zip_t* za = nullptr;
    ~Zip() {
        if (za) zip_discard(za);
    }
};

BackupArchive::BackupArchive(std::unique_ptr<Zip> zip, Manifest manifest)
    : zip_(std::move(zip)), manifest_(std::move(manifest)) {}
BackupArchive::BackupArchive(BackupArchive&&) noexcept = default;
BackupArchive& BackupArchive::operator=(BackupArchive&&) noexcept = default;
BackupArchive::~BackupArchive() = default;

namespace {

std::string checksum_failure(const std::string& path) { return "备份校验失败：" + path; }

// Where the bytes of an entry go while it is checked: nowhere, a text, or a file.
struct EntrySink {
    std::string* text = nullptr;
    int fd = -1;
};

struct EntryRead {
    std::uint64_t length = 0;
    bool longer = false;  // more than the limit
    std::string sha256;
};

bool all_zero(std::string_view piece) {
    return std::all_of(piece.begin(), piece.end(), [](char c) { return c == 0; });
}

// Reads the entry `name` of the archive in pieces, hashing them, at most `limit` bytes and then
// one more to see whether there is more; the sink receives the bytes. Nothing for a missing
// entry. Runs of zeros in a file become holes, as the file system keeps them.
core::Result<std::optional<EntryRead>> read_entry(zip_t* za, const std::string& name, std::uint64_t limit,
                                                  EntrySink sink) {
    zip_file_t* file = zip_fopen(za, name.c_str(), 0);
    if (!file) {
        if (zip_error_code_zip(zip_get_error(za)) == ZIP_ER_NOENT) return std::optional<EntryRead>();
        return core::fail(zip_strerror(za));
    }
    struct Close {
        zip_file_t* f;
        ~Close() { zip_fclose(f); }
    } closer{file};
    EntryRead out;
    core::Sha256 sha;
    std::string chunk(kChunk, '\0');
    bool hole_at_end = false;
    for (;;) {
        const std::uint64_t room = limit - out.length + 1;  // one byte past the limit shows a longer entry
        const auto want = static_cast<zip_uint64_t>(std::min<std::uint64_t>(room, chunk.size()));
        zip_int64_t n = zip_fread(file, chunk.data(), want);
        if (n < 0) return core::fail(zip_file_strerror(file));
        if (n == 0) break;
        const std::string_view piece(chunk.data(), static_cast<std::size_t>(n));
        out.length += static_cast<std::uint64_t>(n);
        if (out.length > limit) {
            out.longer = true;
            break;
        }
        sha.update(piece);
        if (sink.text) sink.text->append(piece);
        if (sink.fd >= 0) {
            hole_at_end = all_zero(piece);
            if (hole_at_end) {
                if (::lseek(sink.fd, static_cast<off_t>(n), SEEK_CUR) < 0) return core::fail(error_text_of(errno));
            } else if (int err = core::write_all(sink.fd, piece)) {
                return core::fail(error_text_of(err));
            }
        }
    }
    if (sink.fd >= 0 && hole_at_end && !out.longer && ::ftruncate(sink.fd, static_cast<off_t>(out.length)) != 0)
        return core::fail(error_text_of(errno));
    out.sha256 = sha.hex();
    return std::optional<EntryRead>(out);
}

core::Status check_file(zip_t* za, const ManifestFile& f, EntrySink sink) {
    auto read = read_entry(za, f.path, f.length, sink);
    if (!read) return core::fail(read.error());
    if (!*read) return core::fail("备份缺少文件：" + f.path);
    const EntryRead& r = **read;
    if (r.longer || r.length != f.length || r.sha256 != f.sha256) return core::fail(checksum_failure(f.path));
    return {};
}

// The path a manifest names, as it will land below Codex's folder: "\" as "/", "." dropped.
std::string landing_path(std::string_view path) {
    std::string p(path);
    for (char& c : p)
        if (c == '\\') c = '/';
    return fs::path(p).lexically_normal().generic_string();
}

}  // namespace

core::Result<std::string> BackupArchive::read(const ManifestFile& file) const {
    std::string bytes;
    if (file.length < kChunk * 16) bytes.reserve(static_cast<std::size_t>(file.length));
    if (auto ok = check_file(zip_->za, file, {&bytes, -1}); !ok) return core::fail(ok.error());
    return bytes;
}

core::Status BackupArchive::check(const ManifestFile& file, int fd) const {
    return check_file(zip_->za, file, {nullptr, fd});
}

core::Result<BackupArchive> read_backup_archive(const fs::path& archive) {
    auto zip = std::make_unique<BackupArchive::Zip>();
    int code = 0;
    zip->za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    if (!zip->za) return core::fail(zip_error_text(code));

    std::string manifest_bytes;
    auto read = read_entry(zip->za, kManifestName, kMaxManifestSize, {&manifest_bytes, -1});
    if (!read) return core::fail(read.error());
    if (!*read) return core::fail("备份缺少 manifest.json。");
    if ((*read)->longer) return core::fail("manifest.json 过大，不是有效的备份清单。");
    if (core::utf8_valid(manifest_bytes) != manifest_bytes) return core::fail("manifest.json 不是有效的 UTF-8 文本。");
    auto manifest = parse_manifest(manifest_bytes);
    if (!manifest) return core::fail(manifest.error());
    if (manifest->format_version != 1 || !manifest->excludes_auth) return core::fail("备份格式无效。");

    std::set<std::string> seen;
    for (const ManifestFile& f : manifest->files) {
        if (!is_restorable_path(f.path)) return core::fail("备份包含不允许的路径。");
        // One file listed twice: no archive of ours does that, and which copy wins is a guess.
        if (!seen.insert(landing_path(f.path)).second) return core::fail("备份格式无效。");
        if (zip_name_locate(zip->za, f.path.c_str(), 0) < 0) return core::fail("备份缺少文件：" + f.path);
    }
    return BackupArchive(std::move(zip), std::move(*manifest));
}

}  // namespace codex
