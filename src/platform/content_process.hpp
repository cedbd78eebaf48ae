// Which web content process serves a window. WebKitGTK has no public getter for it; each web view
// gets a content process of its own, started as a direct child of this program, so a window's
// process is the live child with WebKit's web-process name that started after the window last
// asked for one (its creation, or a reload after its process died) and before any other window did.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The kernel's name of WebKit's content process: "WebKitWebProcess" cut to 15 characters.
inline constexpr const char* kWebProcessComm = "WebKitWebProces";

// Records that the window `label` is about to start a content process. Call it right before
// creating a web view or reloading one whose process died. Main thread.
void note_content_process_launch(const std::string& label);

// The id of the window's content process, or 0 when none can be told apart. Main thread.
std::int32_t content_process_of(const std::string& label);

}  // namespace platform
