// A small owner of SQLite connections and statements. Every connection waits up to 5000 ms for
// a lock held by another program before a statement fails; errors are SQLite's own message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace core::sqlite {

inline constexpr int kBusyTimeoutMs = 5000;

class Statement {
public:
    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&&) noexcept = default;

    Status bind_text(int index, std::string_view text);  // index counts from 1
    // Steps to the next row: true while there is one, false when the rows have run out.
    Result<bool> step();
    void reset();

    int column_count() const;
    // The column as text when it holds text; nothing for NULL, numbers and blobs.
    std::optional<std::string> column_text(int index) const;
    std::int64_t column_int(int index) const;

private:
    friend class Database;
    Statement(sqlite3* db, sqlite3_stmt* stmt);
    struct Finalize {
        void operator()(sqlite3_stmt* stmt) const;
    };
    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

class Database {
public:
    enum class Mode { ReadOnly, ReadWrite, ReadWriteCreate };

    static Result<Database> open(const std::filesystem::path& file, Mode mode);

    Database(Database&&) noexcept = default;
    Database& operator=(Database&&) noexcept = default;

    // Runs one or more statements that return no rows.
    Status exec(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    // The first column of the first row as a whole number (0 when there is no row).
    Result<std::int64_t> query_int(std::string_view sql);
    // The column names of a table of a schema ("main", or an attached one), in table order.
    Result<std::vector<std::string>> column_names(std::string_view schema, std::string_view table);
    // Copies the whole database, as this connection sees it (rows still in a write-ahead log
    // included), into a new file through SQLite's backup interface.
    Status copy_to(const std::filesystem::path& file);

    std::string error_text() const;

private:
    struct Close {
        void operator()(sqlite3* db) const;
    };
    explicit Database(sqlite3* db);
    std::unique_ptr<sqlite3, Close> db_;
};

// An SQL identifier in double quotes, inner double quotes doubled.
std::string quote_identifier(std::string_view name);

}  // namespace core::sqlite
