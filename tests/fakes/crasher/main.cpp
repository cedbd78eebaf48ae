// Usage: crasher throw|terminate|abort|segv|fatal
//   throw      an exception nobody catches
//   terminate  std::terminate without an exception
//   abort      abort(), as a failed assertion in a library would
//   segv       a write through a null pointer
//   fatal      core::fatal_error; prints "line N" on stdout first, N being the line of that call
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "core/runlog.hpp"

namespace {

// The sanitizers would report the null write themselves instead of letting it fault.
__attribute__((no_sanitize("address", "undefined"), noinline)) void write_null() {
    // The address comes through a volatile so that the optimiser cannot see the null and turn
    // the store into a trap instruction (SIGILL) in release builds.
    static volatile std::uintptr_t address = 0;
    *reinterpret_cast<volatile int*>(address) = 1;
}

[[noreturn]] __attribute__((noinline)) void throw_uncaught() { throw std::runtime_error("crasher boom"); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    core::install_fatal_hook();
    std::string_view mode = argv[1];
    if (mode == "throw") throw_uncaught();
    if (mode == "terminate") std::terminate();
    if (mode == "abort") std::abort();
    if (mode == "segv") write_null();
    if (mode == "fatal") {
        std::printf("line %u\n", core::SourceLocation::current().line() + 2);
        std::fflush(stdout);
        core::fatal_error("无法启动 Morvel Pro：crasher");
    }
    return 64;
}
