// A Codex module state in a private test data root, with an application handle that records
// every host message in order.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "account/store.hpp"
#include "codex/app_handle.hpp"
#include "codex/app_state.hpp"
#include "codex/codex_files.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "test_support.hpp"

namespace codextest {

using core::Json;

class Harness {
public:
    Harness() : env_("MORVEL_TEST_APPDATA", root_.path().string()) {
        state = std::make_shared<codex::AppState>();
        state->data_dir = root_.path() / "codex";
        std::filesystem::create_directories(state->data_dir);
        state->settings = codex::load_codex_settings(state->settings_file());
        // A store of its own, so no test sees another's sign-in.
        state->account = std::make_shared<account::AccountStore>();
        state->vault.state = codex::load_vault_state();
        state->codex_home = *codex::codex_user_home() / ".codex";
        state->backup_dir = state->codex_home / "backups" / "brisant-conversations";
        // The recorder is shared with the handle, so a background task that reports after the
        // test has ended writes into it rather than into a destroyed harness.
        app.emit = [recorder = recorder_](const Json& message) {
            std::lock_guard lock(recorder->mutex);
            recorder->messages.push_back(message);
            return core::Status{};
        };
    }

    // Background work a test started (the balance refresh after a sign-in) ends here, while the
    // test root and its environment still exist: left running, it could outlive them and the
    // process's static objects.
    ~Harness() { core::stop_runtime(); }

    const std::filesystem::path& root() const { return root_.path(); }

    std::vector<Json> messages() {
        std::lock_guard lock(recorder_->mutex);
        return recorder_->messages;
    }
    void clear() {
        std::lock_guard lock(recorder_->mutex);
        recorder_->messages.clear();
    }
    // Each message as "type" or "type:text" (toast/log message, status text, step id and state,
    // launcher busy flag).
    std::vector<std::string> summary() {
        std::vector<std::string> out;
        for (const Json& m : messages()) {
            std::string type = m.value("type", "");
            if (type == "toast") out.push_back(type + (m.value("error", false) ? "!" : "") + ":" + m.value("message", ""));
            else if (type == "log") out.push_back(type + "/" + m.value("level", "") + ":" + m.value("message", ""));
            else if (type == "status") out.push_back(type + ":" + m.value("text", ""));
            else if (type == "step") out.push_back(type + ":" + m.value("id", "") + ":" + m.value("state", ""));
            else if (type == "launcher-operation")
                out.push_back(type + ":" + (m.value("busy", false) ? "true" : "false") + ":" + m.value("action", ""));
            else out.push_back(type);
        }
        return out;
    }

    codex::AppHandle app;
    std::shared_ptr<codex::AppState> state;

private:
    testsupport::TempDir root_;
    testsupport::ScopedEnv env_;
    struct Recorder {
        std::mutex mutex;
        std::vector<Json> messages;
    };
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

}  // namespace codextest
