/*
 * Wraps SQLite's C interface in owning types: a Database holds a connection that sqlite3_close_v2
 * closes on destruction, and a Statement holds a prepared statement that sqlite3_finalize frees,
 * plus its connection's raw pointer for error texts. Statements are made only by
 * Database::prepare, because their constructor is private to Database. Each failure becomes a
 * fail() result with SQLite's message. copy_to opens a second connection and pours pages into it
 * through the backup interface.
 */
#include "core/sqlite.hpp"

#include <sqlite3.h>

namespace core::sqlite {

namespace {

// The connection's message is used when there is a handle; with none (open could not even allocate
// one), only the result code's generic text is available.
std::string message_of(sqlite3* db, int code) {
    if (db) return sqlite3_errmsg(db);
    return sqlite3_errstr(code);
}

}  // namespace

void Statement::Finalize::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

Status Statement::bind_text(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string_view may die right
    // after this call.
    int rc = sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return fail(message_of(db_, rc));
    return {};
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(message_of(db_, rc));
}

void Statement::reset() { sqlite3_reset(stmt_.get()); }

int Statement::column_count() const { return sqlite3_column_count(stmt_.get()); }

std::optional<std::string> Statement::column_text(int index) const {
    // Checking the type first keeps NULL, numbers and blobs from being converted into text; an
    // empty text can give a null pointer, hence the "" fallback with size 0.
    if (sqlite3_column_type(stmt_.get(), index) != SQLITE_TEXT) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), index));
    const int size = sqlite3_column_bytes(stmt_.get(), index);
    return std::string(text ? text : "", static_cast<std::size_t>(size));
}

std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_.get(), index); }

void Database::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Database::Database(sqlite3* db) : db_(db) {}

Result<Database> Database::open(const std::filesystem::path& file, Mode mode) {
    // NOMUTEX leaves the connection unserialized, so each Database and its statements must be used
    // by one thread at a time.
    int flags = SQLITE_OPEN_NOMUTEX;
    switch (mode) {
        case Mode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
        case Mode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
        case Mode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    }
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
    // Wrapped before rc is checked, so a handle returned alongside an error is still closed.
    Database db(raw);
    if (rc != SQLITE_OK) return fail(message_of(raw, rc));
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    return db;
}

Status Database::exec(std::string_view sql) {
    const std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    std::string error = message ? message : message_of(db_.get(), rc);
    sqlite3_free(message);
    return fail(error);
}

Result<Statement> Database::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The explicit length lets sql lack a terminating zero; only its first statement is prepared.
    int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return fail(message_of(db_.get(), rc));
    }
    return Statement(db_.get(), stmt);
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_.get()); }

Result<std::int64_t> Database::query_int(std::string_view sql) {
    auto stmt = prepare(sql);
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // A query that yields no row gives 0, not an error.
    return *row ? stmt->column_int(0) : 0;
}

Result<std::vector<std::string>> Database::column_names(std::string_view schema, std::string_view table) {
    auto info = prepare("PRAGMA " + quote_identifier(schema) + ".table_info(" + quote_identifier(table) + ")");
    if (!info) return fail(info.error());
    std::vector<std::string> columns;
    for (;;) {
        auto row = info->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        // table_info puts the column name in column 1; a row without text there is skipped.
        if (auto name = info->column_text(1)) columns.push_back(*name);
    }
    return columns;
}

Status Database::copy_to(const std::filesystem::path& file) {
    auto dest = open(file, Mode::ReadWriteCreate);
    if (!dest) return fail(dest.error());
    sqlite3_backup* backup = sqlite3_backup_init(dest->db_.get(), "main", db_.get(), "main");
    if (!backup) return fail(dest->error_text());
    // A page count of -1 copies every page in one step; finish frees the backup before either
    // result is returned.
    int rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) return fail(rc == SQLITE_OK ? std::string(sqlite3_errstr(rc)) : dest->error_text());
    return {};
}

std::string Database::error_text() const { return sqlite3_errmsg(db_.get()); }

std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        // Doubling quotes: a"b becomes "a""b".
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace core::sqlite
