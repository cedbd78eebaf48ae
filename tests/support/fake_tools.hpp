// Scripted stand-ins for the system tools (test mode puts MORVEL_TEST_TOOLS in front of the
// real ones): each fake is a small shell script that logs its name and arguments, one call a
// line, then does what the test wrote for it.
#pragma once

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace testsupport {

class FakeTools {
public:
    FakeTools() : env_("MORVEL_TEST_TOOLS", dir_.path().string()) {}

    // The script body runs with the tool's arguments as "$@".
    void add(const std::string& name, const std::string& body) {
        const fs::path script = dir_.path() / name;
        write_file(script, "#!/bin/sh\nprintf '%s' '" + name + "' >> '" + log_path().string() +
                               "'\nfor a in \"$@\"; do printf ' %s' \"$a\" >> '" + log_path().string() +
                               "'; done\necho >> '" + log_path().string() + "'\n" + body + "\n");
        ::chmod(script.c_str(), 0755);
    }
    // Every call so far: "name arg1 arg2 ...".
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        if (!fs::exists(log_path())) return out;
        std::istringstream in(read_file(log_path()));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    fs::path log_path() const { return dir_.path() / "calls.log"; }

private:
    TempDir dir_;
    ScopedEnv env_;
};

}  // namespace testsupport
