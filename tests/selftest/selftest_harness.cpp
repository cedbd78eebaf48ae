// Runs the program's built-in self-test on a desktop of its own and reports the outcome:
//   selftest_harness [--claude-handshake] [--no-tray] [--material-checker PATH] [--expect-error TEXT]
//                    [--keep DIR]
// Starts Xvfb with openbox and a tray (trayer; none with --no-tray, where hiding the window
// becomes minimising it), the fake relay server with the self-test's users,
// and the program in test mode on a fresh test data root, waits for it to end and reads the
// result files it left there. Exit 0 only for a full pass: status 0 and a smoke-result.json whose
// members are all true (with --claude-handshake: claude/smoke-result.json with ui and
// secondInstance). With --expect-error the run must instead fail with status 1 and a
// smoke-error.txt that contains TEXT. The test accounts' password is MORVEL_TEST_ACCOUNT_PASSWORD
// ("quibzox" when unset); the program gets the variable only when it is set, so that a plain run
// also tests the program's own default.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_relay.hpp"
#include "test_support.hpp"

namespace ts = testsupport;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

struct Options {
    bool claude_handshake = false;
    bool no_tray = false;
    std::optional<std::string> material_checker;
    std::optional<std::string> expect_error;
    std::optional<ts::fs::path> keep;
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--claude-handshake") {
            o.claude_handshake = true;
        } else if (a == "--no-tray") {
            o.no_tray = true;
        } else if (a == "--material-checker" && i + 1 < argc) {
            o.material_checker = argv[++i];
        } else if (a == "--expect-error" && i + 1 < argc) {
            o.expect_error = argv[++i];
        } else if (a == "--keep" && i + 1 < argc) {
            o.keep = argv[++i];
        } else {
            return std::nullopt;
        }
    }
    return o;
}

bool tray_running(const std::string& display) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return false;
    std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(dpy));
    const bool owned = XGetSelectionOwner(dpy, XInternAtom(dpy, selection.c_str(), False)) != None;
    XCloseDisplay(dpy);
    return owned;
}

Json seed(const std::string& password) {
    Json users = Json::array();
    for (const char* name : {"shared-codex", "shared-zcode", "shared-claude", "topup-user", "sync-user"}) {
        // 9000000 units: "$18" at 500000 per dollar.
        users.push_back({{"username", name}, {"password", password}, {"email", std::string(name) + "@example.test"},
                         {"display_name", name}, {"quota", 9000000}, {"used_quota", 0}});
    }
    return {{"users", users}};
}

std::string file_text(const ts::fs::path& p) {
    std::error_code ec;
    return ts::fs::exists(p, ec) ? ts::read_file(p) : std::string();
}

// Whether the file holds a JSON object whose members are all true (and that it has `members`).
bool all_true(const ts::fs::path& p, std::size_t members) {
    Json j = Json::parse(file_text(p), nullptr, false);
    if (!j.is_object() || j.size() < members) return false;
    for (const auto& [key, value] : j.items())
        if (key != "version" && value != Json(true)) return false;
    return true;
}

int run(const Options& o) {
    const char* set_password = std::getenv("MORVEL_TEST_ACCOUNT_PASSWORD");
    const std::string password = set_password && *set_password ? set_password : "quibzox";

    ts::XServer x(true);
    ts::Child::Options desktop;
    desktop.env["DISPLAY"] = x.display();
    std::unique_ptr<ts::Child> tray;
    if (!o.no_tray)
        tray = std::make_unique<ts::Child>(std::vector<std::string>{"trayer", "--edge", "bottom", "--align", "right",
                                                                    "--widthtype", "request", "--height", "32",
                                                                    "--SetDockType", "true"},
                                           desktop);
    if (tray && !ts::wait_until([&] { return tray_running(x.display()); }, 30s)) {
        std::cerr << "selftest: the tray did not start\n";
        return 1;
    }

    ts::TempDir temp;
    const ts::fs::path root = o.keep ? *o.keep : temp.path() / "data";
    std::error_code ec;
    if (ts::fs::exists(root, ec) && !ts::fs::is_empty(root, ec)) {
        std::cerr << "selftest: the test data root " << root << " must be new or empty\n";
        return 1;
    }
    ts::fs::create_directories(root);
    const ts::fs::path seed_file = temp.path() / "seed.json";
    ts::write_file(seed_file, seed(password).dump());
    ts::FakeRelay::Options relay_options;
    relay_options.seed_file = seed_file;
    ts::FakeRelay relay(relay_options);

    ts::Child::Options env = desktop;
    env.env["MORVEL_TEST_APPDATA"] = root.string();
    env.env["MORVEL_TEST_SINGLE_INSTANCE_SOCKET"] = (root / "si.sock").string();
    env.env["MORVEL_TEST_ACCOUNT_SERVER"] = relay.base_url();
    env.env["MORVEL_TEST_ACCOUNT_PASSWORD"] =
        set_password && *set_password ? std::optional<std::string>(password) : std::nullopt;
    env.env["MORVEL_MATERIAL_CHECKER"] =
        o.material_checker.value_or(ts::binary_path("tests/selftest/material_checker").string());
    env.env["MORVEL_PAINT_CHECKER"] = ts::binary_path("tests/selftest/paint_checker").string();
    env.env["OSTREL_TEST_APPDATA"] = std::nullopt;
    std::vector<std::string> argv{ts::binary_path("src/morvelpro").string()};
    if (o.claude_handshake) {
        argv.emplace_back("--ostrel-smoke-test");
        // The main self-test's cases bring the window to the front again and again, which would
        // answer the handshake's checks of the window in its place.
        env.env["MORVEL_TEST_NO_SELFTEST_RUN"] = "1";
    }
    std::cout << "selftest: running the program on " << x.display() << " with the test data root " << root
              << std::endl;
    ts::Child program(argv, env);
    const auto started = std::chrono::steady_clock::now();
    const std::optional<int> status = program.wait(210s);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    std::cout << "selftest: the program ended after " << seconds.count() << " s with status "
              << (status ? std::to_string(*status) : std::string("none (still running, ended now)")) << "\n";

    const std::string error = file_text(root / "smoke-error.txt");
    const std::string timeout = file_text(root / "smoke-timeout.txt");
    if (!error.empty()) std::cout << "selftest: smoke-error.txt: " << error << "\n";
    if (!timeout.empty()) std::cout << "selftest: smoke-timeout.txt: " << timeout << "\n";
    if (!status || !error.empty() || !timeout.empty() || *status != 0) {
        const std::string log = program.err();
        if (!log.empty()) std::cout << "selftest: the program's error output:\n" << log.substr(log.size() > 4000 ? log.size() - 4000 : 0) << "\n";
    }

    if (o.expect_error) {
        const bool expected = status == 1 && error.find(*o.expect_error) != std::string::npos;
        std::cout << (expected ? "selftest: failed as expected\n" : "selftest: did not fail as expected\n");
        return expected ? 0 : 1;
    }
    if (o.claude_handshake) {
        const ts::fs::path result = root / "claude" / "smoke-result.json";
        std::cout << "selftest: claude/smoke-result.json: " << file_text(result) << "\n";
        const bool passed = status == 0 && all_true(result, 2);
        std::cout << (passed ? "selftest: handshake passed\n" : "selftest: handshake FAILED\n");
        return passed ? 0 : 1;
    }
    const std::string result = file_text(root / "smoke-result.json");
    std::cout << "selftest: smoke-result.json: " << (result.empty() ? "(missing)" : result) << "\n";
    const bool passed = status == 0 && error.empty() && timeout.empty() && all_true(root / "smoke-result.json", 15);
    std::cout << (passed ? "selftest: PASSED\n" : "selftest: FAILED\n");
    return passed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options) {
        std::cerr << "usage: selftest_harness [--claude-handshake] [--no-tray] [--material-checker PATH] "
                     "[--expect-error TEXT] [--keep DIR]\n";
        return 64;
    }
    try {
        return run(*options);
    } catch (const std::exception& e) {
        std::cerr << "selftest: " << e.what() << "\n";
        return 1;
    }
}
