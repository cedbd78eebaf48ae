// What the shell needs of the platform's windows. Implemented over the web-view platform layer
// (platform_host.cpp) and by fakes in tests.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "modkit/window_command.hpp"

namespace app {

using ReplyId = std::uint64_t;

using modkit::WindowCommand;

struct WindowState {
    bool exists = false;
    bool minimized = false;
    bool visible = false;
};

class WindowHost {
public:
    virtual ~WindowHost() = default;
    // Any thread.
    virtual bool window_exists(const std::string& label) = 0;
    virtual void quit(int status) = 0;
    // UI thread only.
    virtual core::Status evaluate(const std::string& label, const std::string& script) = 0;
    virtual void reply(ReplyId id, const core::Status& result) = 0;
    // Leave the minimised state, show, take the focus; each failure ignored.
    virtual void present(const std::string& label) = 0;
    virtual WindowState state(const std::string& label) = 0;
    // Performs a window request; the error is the platform's text.
    virtual core::Status command(const std::string& label, WindowCommand command) = 0;
    // Any thread: whether the caller runs on the UI thread.
    virtual bool on_ui_thread() = 0;
};

}  // namespace app
