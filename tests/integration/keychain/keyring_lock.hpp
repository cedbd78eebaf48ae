// Locking and unlocking the private keyring's login collection over D-Bus, as the desktop's
// lock and unlock prompt would.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace keyringlock {

using namespace std::chrono_literals;

inline testsupport::RunResult lock_login_collection() {
    return testsupport::run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                             "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                             "array:objpath:/org/freedesktop/secrets/collection/login"},
                            {}, 10s);
}

// Unlocks the login collection with its password (the one line feed the private keyring was
// started with), as the user would at the desktop's unlock prompt: the keyring daemon's own
// master-password call, the password passed in a plain session opened on the same connection.
inline ::testing::AssertionResult unlock_login_collection() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return ::testing::AssertionFailure() << error->message;
    GVariant* opened = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
        g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE,
        10000, nullptr, &error);
    if (!opened) {
        g_object_unref(bus);
        return ::testing::AssertionFailure() << error->message;
    }
    GVariant* output = nullptr;
    const char* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    auto bytes = [](const char* text, gsize size) {
        return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text, size, 1);
    };
    GVariant* secret = g_variant_new("(o@ay@ays)", session, bytes("", 0), bytes("\n", 1), "text/plain");
    GVariant* unlocked = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    g_variant_unref(output);
    g_variant_unref(opened);
    g_object_unref(bus);
    if (!unlocked) return ::testing::AssertionFailure() << error->message;
    g_variant_unref(unlocked);
    return ::testing::AssertionSuccess();
}

}  // namespace keyringlock
