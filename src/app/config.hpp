// The application's fixed identity.
#pragma once

#include <array>
#include <chrono>
#include <string_view>

namespace app {

inline constexpr std::string_view kProductName = "Morvel Pro";
inline constexpr std::string_view kVersion = "1.0.2";
inline constexpr std::string_view kIdentifier = "top.quenvar.morvelpro";
inline constexpr std::string_view kDescription = "Morvel Pro for Apple Silicon using the system WebView";
inline constexpr std::string_view kProgramName = "morvelpro";
// How long a pool thread waits for work it handed to the main loop; past it the loop is taken to
// have stopped (the program is quitting) and the work fails with "界面不可用。".
inline constexpr std::chrono::seconds kMainLoopWait{10};

// The module pages, in the order used throughout start-up.
inline constexpr std::array<std::string_view, 3> kModules = {"codex", "zcode", "claude"};
bool is_module(std::string_view name);

inline constexpr std::string_view kMainWindow = "main";

}  // namespace app
