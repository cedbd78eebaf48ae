#include "app/runtime_state.hpp"

#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "app/shell.hpp"
#include "core/paths.hpp"
#include "platform/tools.hpp"

namespace app {

std::string runtime_process_name(const std::string& module) {
    if (module == "codex") return "Codex";
    if (module == "claude") return "Claude";
    return "ZCode";
}

void report_runtime_state(Shell& shell, const std::string& module, bool completed) {
    if (!shell.host().window_exists(std::string(kMainWindow))) return;
    bool running = false;
    if (!core::test_mode()) {
        platform::ToolOptions options;
        options.timeout = std::chrono::seconds(10);
        auto result = platform::run_program("/usr/bin/pgrep", {"-x", runtime_process_name(module)}, options);
        running = result.ok() && result->success();
    }
    nlohmann::ordered_json message;
    message["type"] = "runtime-state";
    message["running"] = running;
    message["completed"] = completed;
    (void)shell.bus().emit(module, message);
}

}  // namespace app
