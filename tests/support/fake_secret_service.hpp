// A Secret Service on the current session bus (run it inside the private bus; header only, for
// tests that link GIO) whose every write waits on a prompt that never completes: as a keyring
// whose unlock dialog never shows. It holds no items, so reads and removals answer at once ("no
// such item"); creating an item returns a prompt, and that prompt neither completes when shown
// nor when dismissed.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "test_support.hpp"

namespace fakesecrets {

// serve() registers these interfaces by position (0 Service, 1 Collection, 2 Prompt), so
// reordering them changes which object path serves which interface.
inline constexpr const char* kIntrospection = R"xml(<node>
 <interface name="org.freedesktop.Secret.Service">
  <method name="OpenSession"><arg type="s" direction="in"/><arg type="v" direction="in"/>
   <arg type="v" direction="out"/><arg type="o" direction="out"/></method>
  <method name="CreateCollection"><arg type="a{sv}" direction="in"/><arg type="s" direction="in"/>
   <arg type="o" direction="out"/><arg type="o" direction="out"/></method>
  <method name="SearchItems"><arg type="a{ss}" direction="in"/>
   <arg type="ao" direction="out"/><arg type="ao" direction="out"/></method>
  <method name="Unlock"><arg type="ao" direction="in"/><arg type="ao" direction="out"/><arg type="o" direction="out"/></method>
  <method name="Lock"><arg type="ao" direction="in"/><arg type="ao" direction="out"/><arg type="o" direction="out"/></method>
  <method name="GetSecrets"><arg type="ao" direction="in"/><arg type="o" direction="in"/>
   <arg type="a{o(oayays)}" direction="out"/></method>
  <method name="ReadAlias"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
  <property name="Collections" type="ao" access="read"/>
 </interface>
 <interface name="org.freedesktop.Secret.Collection">
  <method name="SearchItems"><arg type="a{ss}" direction="in"/><arg type="ao" direction="out"/></method>
  <method name="CreateItem"><arg type="a{sv}" direction="in"/><arg type="(oayays)" direction="in"/>
   <arg type="b" direction="in"/><arg type="o" direction="out"/><arg type="o" direction="out"/></method>
  <property name="Items" type="ao" access="read"/>
  <property name="Label" type="s" access="read"/>
  <property name="Locked" type="b" access="read"/>
  <property name="Created" type="t" access="read"/>
  <property name="Modified" type="t" access="read"/>
 </interface>
 <interface name="org.freedesktop.Secret.Prompt">
  <method name="Prompt"><arg type="s" direction="in"/></method>
  <method name="Dismiss"/>
  <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
 </interface>
</node>)xml";

inline constexpr const char* kServicePath = "/org/freedesktop/secrets";
inline constexpr const char* kCollectionPath = "/org/freedesktop/secrets/collection/login";
// Every Unlock, Lock, CreateCollection and CreateItem answer points clients at this single prompt
// object.
inline constexpr const char* kPromptPath = "/org/freedesktop/secrets/prompt/never";

class FakeSecretService {
public:
    // The thread starts in the initializer list; thread_ is declared last, so every other member
    // is already constructed when serve() begins.
    FakeSecretService() : thread_([this] { serve(); }) {}
    ~FakeSecretService() {
        while (!loop_.load()) std::this_thread::yield();
        g_main_loop_quit(loop_.load());
        thread_.join();
    }
    FakeSecretService(const FakeSecretService&) = delete;
    FakeSecretService& operator=(const FakeSecretService&) = delete;

    // Whether it owns org.freedesktop.secrets within `limit`.
    bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        // Polls every 20 ms; owned_ turns true only in the name-acquired callback.
        return testsupport::wait_until([&] { return owned_.load(); }, limit, std::chrono::milliseconds(20));
    }
    // Prompts shown (each one waits for ever) and dismissals asked for.
    int prompts() const { return prompts_.load(); }
    int dismissals() const { return dismissals_.load(); }
    // The methods called so far, one per line (for failure messages).
    std::string calls() {
        // calls_ is appended to on the service thread, so it is copied out under the same mutex.
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // Answers by property name alone, whatever the object path. Locked is always true, so clients
    // see the collection locked and must go through Unlock. Created, Modified and any other name
    // answer a uint64 0.
    static GVariant* get_property(GDBusConnection*, const char*, const char* path, const char*, const char* name,
                                  GError**, gpointer) {
        const std::string n = name;
        if (n == "Collections") {
            const char* collections[] = {kCollectionPath, nullptr};
            return g_variant_new_objv(collections, -1);
        }
        if (n == "Items") return g_variant_new_objv(nullptr, 0);
        if (n == "Label") return g_variant_new_string("Login");
        if (n == "Locked") return g_variant_new_boolean(TRUE);
        (void)path;
        return g_variant_new_uint64(0);
    }

    static void call(GDBusConnection*, const char*, const char*, const char* interface, const char* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
        // Every call is recorded before dispatch, including those answered with an error.
        auto* self = static_cast<FakeSecretService*>(self_ptr);
        const std::string m = method;
        {
            std::lock_guard lock(self->mutex_);
            self->calls_ += std::string(interface) + "." + m + "\n";
        }
        auto reply = [&](GVariant* v) { g_dbus_method_invocation_return_value(invocation, v); };
        if (m == "OpenSession") {
            const char* algorithm = nullptr;
            // "&s" borrows the algorithm string from params without copying; passing nullptr for
            // the variant skips it.
            g_variant_get(params, "(&sv)", &algorithm, nullptr);
            // Any algorithm other than "plain" is refused with NotSupported, so a client asking
            // for an encrypted session gets an error.
            if (std::string(algorithm) != "plain")
                return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                                  "only plain");
            return reply(g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/s1"));
        }
        // The Service variant answers (unlocked, locked), both empty; the Collection variant below
        // has a single empty list.
        if (m == "SearchItems" && std::string(interface) == "org.freedesktop.Secret.Service")
            return reply(g_variant_new("(@ao@ao)", g_variant_new_objv(nullptr, 0), g_variant_new_objv(nullptr, 0)));
        if (m == "SearchItems") return reply(g_variant_new("(@ao)", g_variant_new_objv(nullptr, 0)));
        if (m == "GetSecrets") return reply(g_variant_new("(@a{o(oayays)})", g_variant_new_array(G_VARIANT_TYPE("{o(oayays)}"), nullptr, 0)));
        // Every alias resolves to the login collection.
        if (m == "ReadAlias") return reply(g_variant_new("(o)", kCollectionPath));
        // Reports nothing unlocked or locked and hands back the prompt, so the client has to wait
        // on it.
        if (m == "Unlock" || m == "Lock")
            return reply(g_variant_new("(@aoo)", g_variant_new_objv(nullptr, 0), kPromptPath));
        // "/" means no object was created yet; the outcome is left to the prompt, which never
        // delivers one.
        if (m == "CreateCollection" || m == "CreateItem") return reply(g_variant_new("(oo)", "/", kPromptPath));
        if (m == "Prompt") {
            ++self->prompts_;
            // The empty reply acknowledges the call; without a Completed signal a waiting client
            // stays stuck until its own timeout.
            return reply(nullptr);  // and never a Completed signal
        }
        if (m == "Dismiss") {
            ++self->dismissals_;
            return reply(nullptr);  // nor after a dismissal
        }
        // The method name becomes the error message.
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }

    // A private main context pushed as the thread default makes the GDBus callbacks dispatch on
    // this thread rather than on the test's main thread.
    void serve() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        GError* error = nullptr;
        // Resolves the session bus address from the environment and opens a connection of its own
        // instead of the shared one, so closing it at shutdown leaves other users of the bus
        // untouched.
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        GDBusConnection* bus =
            address ? g_dbus_connection_new_for_address_sync(
                          address,
                          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                          nullptr, nullptr, &error)
                    : nullptr;
        g_free(address);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        guint owner = 0;
        // If the bus or the XML is missing, nothing is registered, owned_ stays false and
        // wait_ready times out.
        if (bus && node) {
            // No set_property handler, so every property is read-only.
            static const GDBusInterfaceVTable vtable = {call, get_property, nullptr, {}};
            for (const auto& [path, index] : {std::pair{kServicePath, 0}, {kCollectionPath, 1}, {kPromptPath, 2}})
                g_dbus_connection_register_object(bus, path, node->interfaces[index], &vtable, this, nullptr, nullptr);
            // The name is requested only after all three objects are registered, so a client that
            // sees the name can find them.
            owner = g_bus_own_name_on_connection(
                bus, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE,
                [](GDBusConnection*, const char*, gpointer self) {
                    static_cast<FakeSecretService*>(self)->owned_ = true;
                },
                nullptr, this, nullptr);
        }
        // Errors are discarded; a missing bus shows up only as wait_ready returning false.
        if (error) g_error_free(error);
        // Published just before running so the destructor has something to quit.
        loop_ = loop;
        g_main_loop_run(loop);
        // Teardown runs after the loop quits: name, connection and node go first, then the loop;
        // the context is popped before it is unreferenced.
        if (owner) g_bus_unown_name(owner);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        if (node) g_dbus_node_info_unref(node);
        g_main_loop_unref(loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    // Atomic because serve() writes it on the service thread while the destructor reads it on
    // another.
    std::atomic<GMainLoop*> loop_{nullptr};
    std::atomic<bool> owned_{false};
    std::atomic<int> prompts_{0};
    std::atomic<int> dismissals_{0};
    // Guards calls_ only; the counters are atomics.
    std::mutex mutex_;
    std::string calls_;
    std::thread thread_;
};

}  // namespace fakesecrets
