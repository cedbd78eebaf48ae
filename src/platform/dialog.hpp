// Native message dialogs: a modal warning with OK ("确定", the default) and Cancel ("取消") that
// asks the user to confirm.
#pragma once

#include <functional>
#include <string>

namespace platform {

// Shows a warning dialog with the buttons OK and Cancel on the UI thread; a caller on another
// thread waits for the answer. True only when OK is chosen; closing the dialog, Cancel, or no
// display to show it on is a no.
bool confirm_warning(const std::string& title, const std::string& text);

// Tells the user that the program cannot run: a modal error dialog titled `title` with `text` in
// bold, `detail` below it and one OK button, shown at once on the calling thread (the UI thread,
// before or instead of its main loop) until it is closed. Returns false at once when no display
// is open to show it on.
bool show_fatal_dialog(const std::string& title, const std::string& text, const std::string& detail);

// The program is quitting: every confirmation still awaited is answered no, and every later one
// is no at once, so no task waits on a dialog that can no longer be answered. Any thread.
void dismiss_dialogs();

// What a dialog on screen shows, read back from the widget.
struct DialogSeen {
    std::string title;
    std::string text;
    bool warning = false;         // the warning message type
    bool ok_and_cancel = false;   // OK and Cancel are its answers, and no other
    std::string ok_label;         // the buttons' labels
    std::string cancel_label;
    bool return_answers_ok = false;  // OK is the default button, which Return presses
};
// Tests: once a dialog is mapped on screen it is answered with the responder's result instead
// of waiting for a person. An empty responder restores the normal behaviour. Any thread.
using DialogResponder = std::function<bool(const DialogSeen&)>;
void set_dialog_responder(DialogResponder responder);

}  // namespace platform
