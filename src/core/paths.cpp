/*
 * Locates the program's folders from the environment: a test data root read from an environment
 * variable on each call, the home folder from HOME or the password database, and the data folder
 * under the home folder's Library/Application Support.
 */
#include "core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace core {

std::optional<std::filesystem::path> test_appdata_dir() {
    const char* v = std::getenv("MORVEL_TEST_APPDATA");
    if (!v) return std::nullopt;
    return std::filesystem::path(v);
}

bool test_mode() { return std::getenv("MORVEL_TEST_APPDATA") != nullptr; }

std::optional<std::filesystem::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 when there is no fixed limit, and 16384 bytes are then used for
    // getpwuid_r's strings.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> app_data_dir() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / "Library/Application Support/top.quenvar.morvelpro";
}

}  // namespace core
