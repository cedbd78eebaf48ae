// paint_wait <title> <timeout ms> -- <program> [args...]
// Starts the program and prints the milliseconds from its exec until a top-level window titled
// <title> is mapped and shows any non-transparent pixel; then ends the program (by its pid).
// Exit status 1 when the window never paints within the time-out.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

// The window questions the shell tests ask (built with this tool by bench_startup.sh).
#include "x11_probe.hpp"

int main(int argc, char** argv) {
    if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
        std::fprintf(stderr, "usage: paint_wait <title> <timeout ms> -- <program> [args...]\n");
        return 64;
    }
    std::string title = argv[1];
    auto limit = std::chrono::milliseconds(std::atoi(argv[2]));
    x11probe::Probe probe("");  // the display named by DISPLAY
    if (!probe.ok()) {
        std::fprintf(stderr, "paint_wait: no display\n");
        return 1;
    }
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[4], argv + 4);
        _exit(127);
    }
    int result = 1;
    while (std::chrono::steady_clock::now() - start < limit) {
        if (probe.any_painted(title)) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            std::printf("%lld\n", static_cast<long long>(ms.count()));
            result = 0;
            break;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    return result;
}
