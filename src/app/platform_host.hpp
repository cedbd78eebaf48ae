// The shell's window host over the web-view platform layer.
#pragma once

#include "app/window_host.hpp"

namespace app {

// Holds no fields of its own: every override delegates to the platform layer, so the single static
// instance in setup.cpp can serve every window by label.
class PlatformWindowHost final : public WindowHost {
public:
    bool window_exists(const std::string& label) override;
    void quit(int status) override;
    core::Status evaluate(const std::string& label, const std::string& script) override;
    void reply(ReplyId id, const core::Status& result) override;
    void present(const std::string& label) override;
    WindowState state(const std::string& label) override;
    core::Status command(const std::string& label, WindowCommand command) override;
    bool on_ui_thread() override;
};

}  // namespace app
