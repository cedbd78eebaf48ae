// The Claude page's own self-test handshake (test mode, started with the Claude self-test argument
// while OSTREL_TEST_APPDATA is set): once the Claude page is ready, a report script checks the page
// and reports "smoke-report" to the Claude dispatcher, which then checks that the main window comes
// back from minimised and from hidden (through a second launch) and writes "smoke-result.json" in
// the Claude side's test root. Its watchdog ends a run whose report never arrives.
#pragma once

#include <string>

#include "core/result.hpp"

namespace app {

class Shell;

// Arms the handshake for this run (called before the Claude module is set up).
void arm_claude_handshake(Shell& shell);
bool claude_handshake_armed();

// The report script, run in the Claude page 500 ms after it is handed over.
std::string claude_report_script();
// Brings the Claude page to the front (so its report is not ignored as coming from a hidden
// page) and hands it the report script.
core::Status deliver_claude_report(Shell& shell);
// The report's checks of the window; ends the application with status 0 when they all pass.
core::Status claude_smoke_report(Shell& shell, bool ok);

}  // namespace app
