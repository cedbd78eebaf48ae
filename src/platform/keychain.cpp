// Generic-password items in the desktop's Secret Service (libsecret), addressed by the two
// attributes "service" and "account".
//
// No caller ever waits on the Secret Service without a bound. A call that needs an unlock prompt
// waits for the prompt's answer, and a prompt that never shows never answers; libsecret's own
// cancellation then waits for the prompt to confirm its dismissal, which it may never do either.
// So every call is started asynchronously on the keychain's own thread, and the caller waits for
// its answer only up to kAnswerLimit (time for a person to answer an unlock prompt), or until the
// program gives up on the keychain as it quits. A call given up is cancelled and left to finish,
// or not, on that thread; its caller has long gone on with kKeychainNoAnswer.
#include "platform/keychain.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace platform {

// Named, so that a build that joins source files keeps these apart from other files' helpers.
namespace secret_calls {
namespace {

constexpr std::chrono::milliseconds kAnswerLimit = std::chrono::minutes(2);
std::atomic<std::int64_t> g_answer_limit_ms{kAnswerLimit.count()};

const SecretSchema* item_schema() {
    static const SecretSchema schema = {
        "top.quenvar.morvelpro.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

// Maps a backend failure to the status codes callers know. No bus, no service, a locked
// collection, a refused prompt: the keyring cannot be used right now.
int status_of(GError* error) {
    if (!error) return kKeychainFailure;
    int status = kKeychainFailure;
    if (error->domain == SECRET_ERROR) {
        if (error->code == SECRET_ERROR_IS_LOCKED) status = kKeychainInteractionNotAllowed;
        else if (error->code == SECRET_ERROR_NO_SUCH_OBJECT) status = kKeychainItemNotFound;
        else if (error->code == SECRET_ERROR_ALREADY_EXISTS) status = kKeychainDuplicateItem;
    } else if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR) {
        status = kKeychainInteractionNotAllowed;
    }
    g_error_free(error);
    return status;
}

enum class Op { Read, Write, Delete };

// One call: what it asks, and its answer once there is one. Shared by the caller, who may stop
// waiting, and the callbacks on the keychain thread, which may come much later or never.
struct Call {
    Op op;
    std::string service, account, data;
    GCancellable* cancellable = g_cancellable_new();
    GHashTable* attributes = nullptr;
    // The answer, under g_mutex.
    bool answered = false;
    int status = kKeychainFailure;
    std::string value;

    Call() = default;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() {
        g_object_unref(cancellable);
        if (attributes) g_hash_table_unref(attributes);
    }
};
using CallRef = std::shared_ptr<Call>;

std::mutex g_mutex;               // the answers and g_given_up
std::condition_variable g_answer; // an answer came, or the program gave up
bool g_given_up = false;
std::set<Call*> g_pending;  // calls under way; touched on the keychain thread only

// The keychain's thread: a main context of its own, so that libsecret's callbacks never depend on
// the UI thread's loop (which has ended when the program stops) or on the caller's thread.
GMainContext* keychain_context() {
    static GMainContext* context = [] {
        GMainContext* made = g_main_context_new();
        std::thread([made] {
            g_main_context_push_thread_default(made);
            GMainLoop* loop = g_main_loop_new(made, FALSE);
            g_main_loop_run(loop);  // for the life of the process
        }).detach();
        return made;
    }();
    return context;
}

// Runs `fn` on the keychain thread.
template <class F>
void on_keychain_thread(F fn) {
    auto* heap = new F(std::move(fn));
    g_main_context_invoke_full(
        keychain_context(), G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<F*>(p))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<F*>(p); });
}

// Keeps the call alive across one libsecret callback (keychain thread).
gpointer hold(const CallRef& call) { return new CallRef(call); }
CallRef release(gpointer p) {
    auto* held = static_cast<CallRef*>(p);
    CallRef call = std::move(*held);
    delete held;
    return call;
}

void answer(const CallRef& call, int status, std::string value = {}) {
    g_pending.erase(call.get());
    {
        std::lock_guard lock(g_mutex);
        call->answered = true;
        call->status = status;
        call->value = std::move(value);
    }
    g_answer.notify_all();
}

// After a lookup or removal that found nothing: kKeychainItemNotFound when there really is no
// such item, kKeychainInteractionNotAllowed when one exists but stayed out of reach (its
// collection is locked and the unlock was refused or could not be asked for).
void answer_missing_or_unreadable(const CallRef& call) {
    secret_service_get(
        SECRET_SERVICE_NONE, call->cancellable,
        [](GObject*, GAsyncResult* result, gpointer p) {
            CallRef call = release(p);
            GError* error = nullptr;
            SecretService* secrets = secret_service_get_finish(result, &error);
            if (!secrets) return answer(call, status_of(error));
            secret_service_search(
                secrets, item_schema(), call->attributes, SECRET_SEARCH_ALL, call->cancellable,
                [](GObject* source, GAsyncResult* result, gpointer p) {
                    CallRef call = release(p);
                    GError* error = nullptr;
                    GList* found = secret_service_search_finish(SECRET_SERVICE(source), result, &error);
                    if (error) return answer(call, status_of(error));
                    const bool exists = found != nullptr;
                    g_list_free_full(found, g_object_unref);
                    answer(call, exists ? kKeychainInteractionNotAllowed : kKeychainItemNotFound);
                },
                hold(call));
            g_object_unref(secrets);
        },
        hold(call));
}

void start_read(const CallRef& call) {
    secret_password_lookupv(
        item_schema(), call->attributes, call->cancellable,
        [](GObject*, GAsyncResult* result, gpointer p) {
            CallRef call = release(p);
            GError* error = nullptr;
            SecretValue* value = secret_password_lookup_binary_finish(result, &error);
            if (error) {
                if (value) secret_value_unref(value);
                return answer(call, status_of(error));
            }
            if (!value) return answer_missing_or_unreadable(call);
            gsize length = 0;
            const gchar* data = secret_value_get(value, &length);
            std::string bytes = data ? std::string(data, length) : std::string();
            secret_value_unref(value);
            answer(call, kKeychainOk, std::move(bytes));
        },
        hold(call));
}

void start_write(const CallRef& call) {
    const std::string label = call->service + " (" + call->account + ")";
    SecretValue* value =
        secret_value_new(call->data.data(), static_cast<gssize>(call->data.size()), "text/plain");
    // Storing with the same attributes replaces the existing item's secret.
    secret_password_storev_binary(
        item_schema(), call->attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), value, call->cancellable,
        [](GObject*, GAsyncResult* result, gpointer p) {
            CallRef call = release(p);
            GError* error = nullptr;
            const gboolean ok = secret_password_store_finish(result, &error);
            if (!ok || error) return answer(call, status_of(error));
            answer(call, kKeychainOk);
        },
        hold(call));
    secret_value_unref(value);
}

void start_delete(const CallRef& call) {
    secret_password_clearv(
        item_schema(), call->attributes, call->cancellable,
        [](GObject*, GAsyncResult* result, gpointer p) {
            CallRef call = release(p);
            GError* error = nullptr;
            const gboolean removed = secret_password_clear_finish(result, &error);
            if (error) return answer(call, status_of(error));
            if (removed) return answer(call, kKeychainOk);
            // Nothing removed: an item in a locked collection is not removed either, and must not
            // be reported as missing (callers treat "not found" as done).
            answer_missing_or_unreadable(call);
        },
        hold(call));
}

struct Answer {
    int status = kKeychainNoAnswer;
    std::string value;
};

// Starts the call on the keychain thread and waits for its answer, at most the answer limit and
// never once the program has given up on the keychain.
Answer run(Op op, const std::string& service, const std::string& account, const std::string& data = {}) {
    auto call = std::make_shared<Call>();
    call->op = op;
    call->service = service;
    call->account = account;
    call->data = data;
    call->attributes = secret_attributes_build(item_schema(), "service", service.c_str(), "account",
                                               account.c_str(), nullptr);
    Answer out;
    {
        std::lock_guard lock(g_mutex);
        if (g_given_up) return out;
    }
    on_keychain_thread([call] {
        {
            std::lock_guard lock(g_mutex);
            // Given up while this waited for the thread: the service is never asked.
            if (g_given_up) {
                call->answered = true;
                call->status = kKeychainNoAnswer;
                return;
            }
        }
        g_pending.insert(call.get());
        switch (call->op) {
            case Op::Read: return start_read(call);
            case Op::Write: return start_write(call);
            case Op::Delete: return start_delete(call);
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_answer_limit_ms.load());
    std::unique_lock lock(g_mutex);
    if (g_answer.wait_until(lock, deadline, [&] { return call->answered || g_given_up; }) && call->answered) {
        out.status = call->status;
        out.value = std::move(call->value);
        return out;
    }
    lock.unlock();
    // No answer in time: the call is cancelled where it runs, and whatever it still does there no
    // longer concerns anybody.
    on_keychain_thread([call] {
        g_pending.erase(call.get());
        g_cancellable_cancel(call->cancellable);
    });
    return out;
}

}  // namespace
}  // namespace secret_calls

using secret_calls::Answer;
using secret_calls::Op;

KeychainRead keychain_read_status(const std::string& service, const std::string& account) {
    Answer done = secret_calls::run(Op::Read, service, account);
    if (done.status != kKeychainOk) return {done.status, {}};
    return {kKeychainOk, std::move(done.value)};
}

std::optional<std::string> keychain_read(const std::string& service, const std::string& account) {
    KeychainRead read = keychain_read_status(service, account);
    if (read.status != kKeychainOk) return std::nullopt;
    return std::move(read.data);
}

int keychain_write(const std::string& service, const std::string& account, const std::string& data) {
    return secret_calls::run(Op::Write, service, account, data).status;
}

int keychain_delete(const std::string& service, const std::string& account) {
    return secret_calls::run(Op::Delete, service, account).status;
}

void keychain_give_up() {
    namespace sc = secret_calls;
    {
        std::lock_guard lock(sc::g_mutex);
        if (sc::g_given_up) return;
        sc::g_given_up = true;
    }
    sc::g_answer.notify_all();
    // Cancelled where they run; a prompt on screen is dismissed by the cancellation.
    sc::on_keychain_thread([] {
        for (sc::Call* call : sc::g_pending) g_cancellable_cancel(call->cancellable);
        sc::g_pending.clear();
    });
}

void set_keychain_answer_limit_for_tests(std::chrono::milliseconds limit) {
    namespace sc = secret_calls;
    sc::g_answer_limit_ms = limit.count() > 0 ? limit.count() : sc::kAnswerLimit.count();
}

}  // namespace platform
