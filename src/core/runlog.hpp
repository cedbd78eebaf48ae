// The run log "运行记录.log" in the real data folder, and the fatal-error hook that writes to it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace core {

// A caller's place in the source: std::source_location where the standard library offers it; the
// compiler's own builtins otherwise (clang before 15 with GCC's standard library).
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            const char* function = __builtin_FUNCTION(),
                                            std::uint_least32_t line = __builtin_LINE(),
                                            std::uint_least32_t column = __builtin_COLUMN()) noexcept {
        SourceLocation where;
        where.file_ = file;
        where.function_ = function;
        where.line_ = line;
        where.column_ = column;
        return where;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr const char* function_name() const noexcept { return function_; }
    constexpr std::uint_least32_t line() const noexcept { return line_; }
    constexpr std::uint_least32_t column() const noexcept { return column_; }

private:
    const char* file_ = "";
    const char* function_ = "";
    std::uint_least32_t line_ = 0;
    std::uint_least32_t column_ = 0;
};
#endif

// Largest run log kept as it is; a bigger one is moved to "运行记录.log.1" when next opened.
inline constexpr std::uintmax_t kRunLogLimit = 2'097'152;

// Appends `entry` as is to the run log (rotating it first when too big). Never fails: when the
// home folder is unknown or the file cannot be opened, nothing is written.
void append_run_log(std::string_view entry);

// Appends a fatal-error entry: the local time (RFC 3339), " fatal ", `location` (file:line:column,
// may be empty), a line feed, a backtrace of the calling thread and a line feed.
void write_panic_log(std::string_view location);

// Installs the fatal-error hook once: an uncaught exception, std::terminate, core::fatal_error or
// a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) writes a fatal-error entry, then the
// previously installed handler (or the default) runs, so the report still reaches stderr and the
// process dies as before.
void install_fatal_hook();

// Reports a fatal failure: writes the run-log entry with the caller's source location (when the
// hook is installed) and prints `message` to stderr, then returns, so that the caller can tell the
// user where they look and end the program with a status of its own.
void report_fatal(std::string_view message, SourceLocation where = SourceLocation::current());

// Ends the program with a fatal internal error: report_fatal, then abort.
[[noreturn]] void fatal_error(std::string_view message, SourceLocation where = SourceLocation::current());

}  // namespace core
