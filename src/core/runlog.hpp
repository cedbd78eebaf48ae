// The run log "运行记录.log" in the real data folder, and the fatal-error hook that writes to it.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

namespace core {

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

// Ends the program with a fatal internal error: writes the run-log entry with the caller's source
// location (when the hook is installed), prints `message` to stderr and aborts.
[[noreturn]] void fatal_error(std::string_view message,
                              std::source_location where = std::source_location::current());

}  // namespace core
