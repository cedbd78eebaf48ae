// The lines of a small text file the fakes write (one record per line); none when it is missing.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace cdptest {

inline std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::vector<std::string> out;
    if (!std::filesystem::exists(file)) return out;
    const std::string text = testsupport::read_file(file);
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        out.push_back(text.substr(pos, nl - pos));
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

}  // namespace cdptest
