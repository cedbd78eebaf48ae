/*
 * Splits text into views that point into the input, so they are valid only while the text lives.
 * For example, "a\r\nb\n" gives "a" and "b", and "\n\n" gives two empty lines.
 */
#include "codex/session_files.hpp"

namespace codex {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        std::size_t stop = lf == std::string_view::npos ? text.size() : lf;
        std::string_view line = text.substr(start, stop - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return lines;
}

}  // namespace codex
