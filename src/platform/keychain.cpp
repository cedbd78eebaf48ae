// Generic-password items in the desktop's Secret Service (libsecret), addressed by the two
// attributes "service" and "account". Every call is bounded in time: the synchronous libsecret
// calls wait on D-Bus (and on unlock prompts), so a watchdog cancels them after kCallLimit.
#include "platform/keychain.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform {

namespace {

constexpr auto kCallLimit = std::chrono::seconds(10);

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

// A cancellable that cancels itself when the call takes longer than kCallLimit.
class BoundedCall {
public:
    BoundedCall() : cancellable_(g_cancellable_new()) {
        watchdog_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            if (!cv_.wait_for(lock, kCallLimit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
        });
    }
    ~BoundedCall() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        watchdog_.join();
        g_object_unref(cancellable_);
    }
    BoundedCall(const BoundedCall&) = delete;
    BoundedCall& operator=(const BoundedCall&) = delete;
    GCancellable* get() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread watchdog_;
};

// Maps a backend failure to the status codes callers know. No bus, no service, a locked
// collection, a refused or timed-out prompt: the keyring cannot be used right now.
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

// After a lookup or removal that found nothing: kKeychainItemNotFound when there really is no
// such item, kKeychainInteractionNotAllowed when one exists but stayed out of reach (its
// collection is locked and the unlock was refused or could not be asked for).
int missing_or_unreadable(const std::string& service, const std::string& account, GCancellable* cancellable) {
    GError* error = nullptr;
    g_autoptr(SecretService) secrets = secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &error);
    if (!secrets) return status_of(error);
    g_autoptr(GHashTable) attributes = secret_attributes_build(item_schema(), "service", service.c_str(), "account",
                                                               account.c_str(), nullptr);
    g_autolist(GObject) found =
        secret_service_search_sync(secrets, item_schema(), attributes, SECRET_SEARCH_ALL, cancellable, &error);
    if (error) return status_of(error);
    return found != nullptr ? kKeychainInteractionNotAllowed : kKeychainItemNotFound;
}

}  // namespace

KeychainRead keychain_read_status(const std::string& service, const std::string& account) {
    BoundedCall call;
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(item_schema(), call.get(), &error, "service",
                                                            service.c_str(), "account", account.c_str(), nullptr);
    if (error) {
        if (value) secret_value_unref(value);
        return {status_of(error), {}};
    }
    if (!value) return {missing_or_unreadable(service, account, call.get()), {}};
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    KeychainRead out{kKeychainOk, data ? std::string(data, length) : std::string()};
    secret_value_unref(value);
    return out;
}

std::optional<std::string> keychain_read(const std::string& service, const std::string& account) {
    KeychainRead read = keychain_read_status(service, account);
    if (read.status != kKeychainOk) return std::nullopt;
    return std::move(read.data);
}

int keychain_write(const std::string& service, const std::string& account, const std::string& data) {
    BoundedCall call;
    GError* error = nullptr;
    const std::string label = service + " (" + account + ")";
    SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
    // Storing with the same attributes replaces the existing item's secret.
    gboolean ok = secret_password_store_binary_sync(item_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                    call.get(), &error, "service", service.c_str(), "account",
                                                    account.c_str(), nullptr);
    secret_value_unref(value);
    if (!ok || error) return status_of(error);
    return kKeychainOk;
}

int keychain_delete(const std::string& service, const std::string& account) {
    BoundedCall call;
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(item_schema(), call.get(), &error, "service", service.c_str(),
                                                  "account", account.c_str(), nullptr);
    if (error) return status_of(error);
    if (removed) return kKeychainOk;
    // Nothing removed: an item in a locked collection is not removed either, and must not be
    // reported as missing (callers treat "not found" as done).
    return missing_or_unreadable(service, account, call.get());
}

}  // namespace platform
