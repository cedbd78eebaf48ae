/*
 * Reads a version text one dot-separated piece at a time as signed numbers; each version_component
 * call takes one piece from VersionSplit::next.
 */
#include "codex/version.hpp"

#include <charconv>

namespace codex {

std::optional<std::string_view> VersionSplit::next() {
    if (done_) return std::nullopt;
    auto dot = rest_.find('.');
    std::string_view piece = rest_.substr(0, dot);
    // The last piece is still returned once before done_ ends the sequence: "1." gives "1", then
    // an empty piece that reads as 0.
    if (dot == std::string_view::npos) {
        done_ = true;
    } else {
        rest_.remove_prefix(dot + 1);
    }
    return piece;
}

std::optional<std::int64_t> version_component(VersionSplit& pieces) {
    auto piece = pieces.next();
    if (!piece) return std::nullopt;
    std::string_view digits = *piece;
    // A leading "+" is accepted like a sign; from_chars itself only knows "-".
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        // So "+-3" and a lone "+" give 0 rather than -3.
        if (digits.empty() || digits.front() == '-' || digits.front() == '+') return 0;
    }
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
    return n;
}

}  // namespace codex
