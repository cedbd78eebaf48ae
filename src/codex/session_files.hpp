// How Codex lays out its conversation files below its folder: the two session trees, and the
// walk and line splitting that every reader of them shares.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/folder_walk.hpp"

namespace codex {

// The folders below Codex's folder that hold session logs, in the order they are visited.
inline constexpr const char* kSessionFolders[] = {"sessions", "archived_sessions"};

// Every regular file below a folder, links not followed (core/folder_walk.hpp).
using core::for_each_regular_file;

// Lines at line feeds with one trailing carriage return dropped; no empty line after a final
// line feed.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace codex
