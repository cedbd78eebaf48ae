#include "app/setup.hpp"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/assets.hpp"
#include "app/config.hpp"
#include "app/handle_action.hpp"
#include "app/platform_host.hpp"
#include "app/run_events.hpp"
#include "app/shell.hpp"
#include "app/smoke_test.hpp"
#include "codex/cdp_session.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/runlog.hpp"
#include "core/runtime.hpp"
#include "core/stale_files.hpp"
#include "platform/dialog.hpp"
#include "platform/folders.hpp"
#include "platform/keychain.hpp"
#include "platform/single_instance.hpp"
#include "platform/webview.hpp"

namespace app {
namespace {

// The orderly stop after the main loop has ended: the DevTools sessions are closed and joined,
// then the pool drops its queued work and timers and waits for the tasks already running (each
// bounded by its own time-outs; none waits on the main loop without one). Nothing the program
// started is running when run_app returns, so main can simply return.
void stop_background_work() {
    // Nothing still running may wait for a request's whole time-out, for an answer from a dialog
    // that can no longer be shown, or for a keychain that does not answer.
    core::abort_all_requests(true);
    platform::dismiss_dialogs();
    platform::keychain_give_up();
    (void)codex::stop_cdp_sessions(std::chrono::seconds(2));
    core::stop_runtime();
}

// The stop as a whole is bounded too: a user who has quit must never be left with a program that
// will not end because some task ignores its own bounds. After the bound the process leaves with
// the status it was going to end with.
constexpr auto kStopBound = std::chrono::seconds(5);

void stop_background_work_within(std::chrono::milliseconds bound, int status) {
    std::mutex mutex;
    std::condition_variable stopped;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (stopped.wait_for(lock, bound, [&] { return done; })) return;
        std::cerr << "morvelpro: the orderly stop did not end within " << bound.count() << " ms; leaving anyway\n";
        std::cout.flush();
        std::_Exit(status);
    });
    stop_background_work();
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    stopped.notify_all();
    watchdog.join();
}

namespace fs = std::filesystem;

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

std::string legacy_folder(const std::string& module) {
    if (module == "zcode") return "top.quenvar.tamblin";
    if (module == "claude") return "Ostrel";
    return "top.quenvar.brisant";
}

// What the shell is built from: the served pages and the application's identity.
struct AppContext {
    platform::SchemeLookup lookup;
    bool pages_present = false;
    std::optional<std::string> failure;  // set when building it failed
};

void* build_context(void* out) {
    auto* ctx = static_cast<AppContext*>(out);
    try {
        ctx->pages_present = assets::storage_id("/index.html") && assets::storage_id("/bridge.js");
        ctx->lookup = [](std::string_view path) -> std::optional<platform::SchemeFile> {
            auto asset = assets::find(path);
            if (!asset) return std::nullopt;
            return platform::SchemeFile{std::move(asset->bytes), std::move(asset->mime)};
        };
    } catch (const std::exception& e) {
        ctx->failure = e.what();
    }
    return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
AppContext build_context_on_thread() {
    AppContext ctx;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build_context, &ctx);
    pthread_attr_destroy(&attr);
    if (rc != 0) core::fatal_error("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    return ctx;
}

// A start that cannot go on: logged as a fatal error (run log and standard error), shown in a
// dialog where the user looks when there is a display, and the program ends with status 1.
[[noreturn]] void startup_failed(const std::string& error, core::SourceLocation where) {
    core::report_fatal("无法启动 Morvel Pro：" + error, where);
    (void)platform::show_fatal_dialog(std::string(kProductName), "无法启动 Morvel Pro", error);
    std::fflush(nullptr);
    // Tasks the setup step had started may still run: no static destructor may pull their
    // objects away.
    std::_Exit(1);
}

fs::path single_instance_path() {
    // Tests run several instances side by side; in test mode only, they may name their own socket.
    if (core::test_mode()) {
        if (const char* p = std::getenv("MORVEL_TEST_SINGLE_INSTANCE_SOCKET"); p && *p) return p;
    }
    return platform::single_instance_socket_path(kIdentifier);
}

}  // namespace

std::string initial_module() {
    if (core::test_mode()) return "codex";
    auto dir = core::app_data_dir();
    if (!dir) return "codex";
    auto text = core::read_file(*dir / "window.json");
    if (!text) return "codex";
    auto j = core::read_json(*text);
    const std::string name = j ? core::json_string(*j, "software") : std::string();
    return is_module(name) ? name : "codex";
}

std::string main_window_url(const std::string& module) { return "index.html?profile=" + module; }

namespace {

// The folder that holds the modules' data folders: the test data root, else the data folder.
std::optional<fs::path> data_root() {
    if (auto root = core::test_appdata_dir()) return root;
    return core::app_data_dir();
}

// Removes, on a pool thread, the temporary and set-aside files that an earlier run, killed in
// the middle of a write, left in the folders the program writes: they can be whole copies of
// the route vault or of files with keys in them.
void sweep_stale_files(const Shell& shell) {
    std::vector<core::SweepFolder> folders;
    if (auto root = data_root()) folders.push_back({*root, true});
    shell.for_each_module([&](const ModuleDispatcher& module) {
        folders.insert(folders.end(), module.written_folders.begin(), module.written_folders.end());
    });
    if (auto downloads = platform::downloads_dir()) folders.push_back({*downloads, false});
    core::spawn([folders = std::move(folders)] { (void)core::remove_stale_temporary_files(folders); });
}

}  // namespace

core::Result<fs::path> module_data_dir(const std::string& module) {
    std::optional<fs::path> root = data_root();
    if (!root) return core::fail("无法确定数据目录。");
    fs::path dir = *root / module;
    // Where the user has to look, in full: the page's hiding of paths does not apply here.
    if (auto made = core::ensure_dir(dir); !made) return core::fail(made.error() + "文件夹位置：" + dir.string());
    if (core::test_mode()) return dir;

    std::error_code ec;
    if (fs::exists(dir / "settings.json", ec)) return dir;
    auto home = core::home_dir();
    if (!home) return dir;
    fs::path legacy = *home / "Library/Application Support" / legacy_folder(module) / "settings.json";
    if (!fs::is_regular_file(legacy, ec)) return dir;
    fs::copy_file(legacy, dir / "settings.json", fs::copy_options::overwrite_existing, ec);
    if (ec) return core::fail(core::file_error_text(core::FileAction::Write, ec.value(), dir / "settings.json"));
    return dir;
}

core::Status setup_app(Shell& shell, const AppExtensions& ext) {
    const std::string initial = shell.state().visible_module();
    for (const auto& entry : ext.modules) {
        auto dir = module_data_dir(entry.module);
        if (!dir) return core::fail(dir.error());
        if (auto made = core::ensure_dir(*dir); !made) return made;
        auto dispatcher = entry.setup(shell, *dir);
        if (!dispatcher) return core::fail(dispatcher.error());
        shell.register_module(std::move(*dispatcher));
    }
    sweep_stale_files(shell);

    platform::WebWindowOptions window;
    window.label = std::string(kMainWindow);
    window.title = std::string(kProductName);
    window.url = main_window_url(initial);
    window.width = 460;
    window.height = 640;
    window.min_width = 360;
    window.min_height = 520;
    window.decorations = false;
    window.transparent = true;
    window.main_frame_script = core::test_mode() ? "window.__MORVEL_SMOKE__=true" : "";
    if (auto made = platform::create_web_window(window); !made) return made;

    if (ext.install_material) {
        if (auto installed = ext.install_material(shell, window.label); !installed) return installed;
    }
    for (const auto& task : ext.tasks_after_window) task(shell);
    if (ext.build_tray) {
        if (auto built = ext.build_tray(shell); !built) return built;
    }
    shell.reveal_main_window();
    for (const auto& task : ext.tasks_after_reveal) task(shell);
    return {};
}

int run_app(int argc, char** argv) {
    core::install_fatal_hook();
    if (auto root = core::test_appdata_dir()) {
        if (setenv("OSTREL_TEST_APPDATA", (*root / "claude").c_str(), 1) != 0)
            core::fatal_error("cannot set OSTREL_TEST_APPDATA");
    }

    platform::Handover handover;
    {
        std::error_code ec;
        handover.cwd = fs::current_path(ec).string();
        for (int i = 1; i < argc; ++i) handover.args.emplace_back(argv[i]);
    }
    const fs::path socket_path = single_instance_path();
    platform::InstanceClaim claim = platform::claim_single_instance(socket_path, handover);
    if (claim.role == platform::InstanceRole::HandedOver) return 0;
    if (claim.role == platform::InstanceRole::Unanswered) {
        // Another instance holds the socket but did not take the hand-over: no window appears
        // for this launch, which the user must be told rather than see a silent success.
        std::cerr << "morvelpro: " << claim.note << "\n";
        return 1;
    }
    if (!claim.note.empty()) std::cerr << "morvelpro: " << claim.note << "\n";
    // Later launches are answered from now on, also while this one is still starting; their
    // reveal waits for the main loop, by which time the shell exists.
    static Shell* revealer = nullptr;
    platform::serve_single_instance(claim.listen_fd, [](platform::Handover) {
        if (revealer) on_run_event(*revealer, RunEvent::Reopen);
    });

    // A start that fails leaves no socket behind for the next launch to hand over to.
    auto fail = [&](const std::string& error, core::SourceLocation where = core::SourceLocation::current()) {
        platform::release_single_instance(socket_path, claim);
        startup_failed(error, where);
    };
    AppContext ctx = build_context_on_thread();
    if (ctx.failure) {
        platform::release_single_instance(socket_path, claim);
        std::cerr << "morvelpro: the generated application context failed during creation: " << *ctx.failure << "\n";
        std::exit(101);
    }
    if (!ctx.pages_present) fail("内置页面缺失。");
    if (auto ui = platform::init_ui(); !ui) fail(ui.error());

    static PlatformWindowHost host;  // lives for the process, like the shell
    static Shell shell(host, initial_module());
    revealer = &shell;
    AppExtensions ext = product_extensions();

    platform::register_app_scheme(ctx.lookup);
    platform::set_page_request_handler([](const platform::PageCaller& caller, std::string command,
                                          std::string args, std::uint64_t reply) {
        invoke_handler(shell, Caller{caller.window_label, caller.url}, command, args, reply);
    });
    platform::set_close_request_handler([](const std::string& label) { return on_window_event(shell, label); });
    platform::set_exit_request_handler([] { request_exit(shell, 0); });

    // In test mode the self-test's actions and watchdogs are in place before any page can report.
    arm_smoke_test(shell, handover.args);
    if (auto ready = setup_app(shell, ext); !ready) fail(ready.error());
    int status = platform::run_main_loop();
    platform::release_single_instance(socket_path, claim);
    stop_background_work_within(kStopBound, status);
    std::cout.flush();
    return status;
}

}  // namespace app
