/*
 * Shows native GTK confirmation and fatal-error dialogs and carries each confirmation's answer
 * back to its caller. confirm_warning registers a PendingAnswer in a weakly held list, builds the
 * dialog on the UI thread (directly or by posting it) and blocks until the answer is given.
 * dismiss_dialogs answers every registered one no and makes later ones no at once. An optional
 * responder, read under its own mutex, answers a mapped dialog from an idle callback with what
 * read_dialog reads back from the widget.
 */
#include "platform/dialog.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <gtk/gtk.h>

#include "core/runtime.hpp"
#include "platform/webview.hpp"

namespace platform {
namespace {

std::mutex g_responder_mutex;
// Empty means a person answers; current_responder returns a copy, so the responder is called
// without holding the mutex.
DialogResponder g_responder;

DialogResponder current_responder() {
    std::lock_guard lock(g_responder_mutex);
    return g_responder;
}

// One confirmation's answer, given once: by the user, or "no" by dismiss_dialogs.
class PendingAnswer {
public:
    void give(bool ok) {
        {
            std::lock_guard lock(mutex_);
            // A second give is ignored, so when dismiss_dialogs and the dialog's own response both
            // arrive, the first one wins.
            if (value_) return;
            value_ = ok;
        }
        ready_.notify_all();
    }
    bool given() {
        std::lock_guard lock(mutex_);
        return value_.has_value();
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        // The predicate also covers a give that came before the wait began, and spurious wakeups.
        ready_.wait(lock, [this] { return value_.has_value(); });
        return *value_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<bool> value_;
};

std::mutex g_pending_mutex;
std::vector<std::weak_ptr<PendingAnswer>> g_pending;
// Set by dismiss_dialogs and never cleared, so every confirmation after that returns no.
bool g_dismissed = false;

// Registers a new awaited answer; nothing when dialogs are dismissed for good.
std::shared_ptr<PendingAnswer> await_answer() {
    std::lock_guard lock(g_pending_mutex);
    if (g_dismissed) return nullptr;
    // Expired entries belong to confirmations whose callers have already returned; pruning them
    // keeps the list from growing with every dialog.
    std::erase_if(g_pending, [](const auto& weak) { return weak.expired(); });
    auto answer = std::make_shared<PendingAnswer>();
    g_pending.push_back(answer);
    return answer;
}

bool has_response(GtkDialog* dialog, int response) {
    return gtk_dialog_get_widget_for_response(dialog, response) != nullptr;
}

DialogSeen read_dialog(GtkWidget* widget) {
    DialogSeen seen;
    if (const char* title = gtk_window_get_title(GTK_WINDOW(widget))) seen.title = title;
    g_autofree gchar* text = nullptr;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    g_object_get(widget, "text", &text, "message-type", &type, nullptr);
    if (text) seen.text = text;
    seen.warning = type == GTK_MESSAGE_WARNING;
    GtkDialog* dialog = GTK_DIALOG(widget);
    seen.ok_and_cancel = has_response(dialog, GTK_RESPONSE_OK) && has_response(dialog, GTK_RESPONSE_CANCEL);
    // Any of these responses means the dialog offers more than OK and Cancel, so the flag is
    // cleared even when both are present.
    for (int other : {GTK_RESPONSE_YES, GTK_RESPONSE_NO, GTK_RESPONSE_CLOSE, GTK_RESPONSE_ACCEPT, GTK_RESPONSE_APPLY})
        if (has_response(dialog, other)) seen.ok_and_cancel = false;
    auto label = [&](int response) {
        GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
        const char* text = button && GTK_IS_BUTTON(button) ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
        return std::string(text ? text : "");
    };
    seen.ok_label = label(GTK_RESPONSE_OK);
    seen.cancel_label = label(GTK_RESPONSE_CANCEL);
    GtkWidget* ok = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_OK);
    // Return presses OK only when OK is the window's default widget, which show_confirm sets
    // through the default response.
    seen.return_answers_ok = ok && gtk_window_get_default_widget(GTK_WINDOW(widget)) == ok;
    return seen;
}

// Builds the dialog and calls `done` once with the answer. UI thread.
void show_confirm(const std::string& title, const std::string& text, std::function<void(bool)> done) {
    // The buttons carry the program's own words: the toolkit's stock labels follow the locale,
    // which may be C (English) under a Chinese page. Return answers OK, as a macOS alert's
    // default button does.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "取消", GTK_RESPONSE_CANCEL, "确定", GTK_RESPONSE_OK, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);

    // The callback lives on the heap for as long as the handler is connected; the destroy notify
    // passed below deletes it when the handler goes.
    auto* answer = new std::function<void(bool)>(std::move(done));
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto* finish = static_cast<std::function<void(bool)>*>(data);
            // Moved out and cleared before the call, so done runs at most once even if the
            // response fires again before the widget is gone.
            if (*finish) {
                auto call = std::move(*finish);
                *finish = nullptr;
                call(response == GTK_RESPONSE_OK);
            }
            // Any response destroys the dialog, including closing the window; every response other
            // than OK answers false.
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        answer, [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        GConnectFlags(0));

    // Only dialogs built while a responder is set get the map hook; the idle callback checks again
    // in case it was cleared meanwhile.
    if (current_responder()) {
        g_signal_connect(dialog, "map", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                             // Answer from the main loop, after the dialog has finished appearing.
                             g_object_ref(w);
                             // The reference taken above keeps the widget alive until the idle
                             // callback runs, even if the dialog is destroyed first;
                             // gtk_widget_get_mapped then skips a dialog that is no longer on
                             // screen.
                             g_idle_add(
                                 [](gpointer p) -> gboolean {
                                     auto* widget = static_cast<GtkWidget*>(p);
                                     if (auto responder = current_responder(); responder && gtk_widget_get_mapped(widget)) {
                                         bool ok = responder(read_dialog(widget));
                                         gtk_dialog_response(GTK_DIALOG(widget),
                                                             ok ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
                                     }
                                     // Drops the map handler's reference in every case.
                                     g_object_unref(widget);
                                     return G_SOURCE_REMOVE;
                                 },
                                 w);
                         }),
                         nullptr);
    }
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

void set_dialog_responder(DialogResponder responder) {
    std::lock_guard lock(g_responder_mutex);
    g_responder = std::move(responder);
}

bool confirm_warning(const std::string& title, const std::string& text) {
    // No display was opened (init_ui not run or failed): nothing can be shown, so nothing is
    // confirmed.
    if (gdk_display_get_default() == nullptr) return false;
    auto answer = await_answer();
    if (!answer) return false;
    auto show = [title, text, answer] { show_confirm(title, text, [answer](bool ok) { answer->give(ok); }); };
    // On the UI thread, blocking in wait would stall the loop that delivers the response, so the
    // loop is turned until the answer is given.
    if (on_ui_thread()) {
        show();
        // Called on the UI thread itself: keep the loop turning until the answer arrives.
        while (!answer->given()) gtk_main_iteration();
    } else {
        // From another thread, the dialog is built on the main thread while this thread blocks in
        // the wait below.
        core::post_to_main(show);
    }
    // Returns false when dismiss_dialogs answered first.
    return answer->wait();
}

bool show_fatal_dialog(const std::string& title, const std::string& text, const std::string& detail) {
    if (gdk_display_get_default() == nullptr) return false;
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
    if (!detail.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    // gtk_dialog_run runs its own nested loop until OK or a close ends it, so this works before
    // any main loop has started.
    gtk_window_present(GTK_WINDOW(dialog));
    (void)gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Let the display see the window go before the process ends.
    while (gtk_events_pending()) gtk_main_iteration();
    return true;
}

void dismiss_dialogs() {
    std::vector<std::shared_ptr<PendingAnswer>> pending;
    {
        std::lock_guard lock(g_pending_mutex);
        // Set under the same lock that await_answer checks, so no confirmation can register after
        // the list is emptied and miss its no.
        g_dismissed = true;
        for (const auto& weak : g_pending)
            if (auto answer = weak.lock()) pending.push_back(std::move(answer));
        g_pending.clear();
    }
    // Given outside the registry lock; each give takes that answer's own mutex and wakes its
    // waiter.
    for (const auto& answer : pending) answer->give(false);
}

}  // namespace platform
