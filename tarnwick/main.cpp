// tarnwick <application bundle> hide|show|status
// Hides, shows or reports the main window of the running application. "show" and "status"
// print one JSON object; a failure prints one message on standard error and exits with 1,
// a wrong command line exits with 64 and prints nothing.
#include <cstdio>
#include <string>
#include <vector>

#include "tarnwick/core/window_helper.hpp"
#include "tarnwick/x11/x11_platform.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    tarnwick::SteadyClock clock;
    auto outcome = tarnwick::run_helper(
        args, [](std::string& error) -> std::unique_ptr<tarnwick::Platform> { return tarnwick::X11Platform::connect(error); },
        clock);
    if (!outcome.out.empty()) std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
    if (!outcome.err.empty()) std::fputs(outcome.err.c_str(), stderr);
    return outcome.status;
}
