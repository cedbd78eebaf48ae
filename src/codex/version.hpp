// Version texts compared piece by piece ("1.2.10" against "1.10").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace codex {

// The "."-separated pieces of a version text, read one after another.
class VersionSplit {
public:
    explicit VersionSplit(std::string_view text) : rest_(text) {}
    // The next piece, or nothing when they are used up.
    std::optional<std::string_view> next();

private:
    std::string_view rest_;
    bool done_ = false;
};

// The next piece as a signed 64-bit decimal number: a piece that is not one gives 0; nothing when
// the pieces are used up.
std::optional<std::int64_t> version_component(VersionSplit& pieces);

}  // namespace codex
