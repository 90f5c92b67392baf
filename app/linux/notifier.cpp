// Notices as freedesktop Desktop Notifications: one Notify call on the session bus that the shell
// already holds, made from the shell's loop so that no thread of the server ever waits for the
// desktop.
#include "app/linux/notifier.h"

#include <memory>
#include <string>

#include "app/notices.h"

namespace velmo {
namespace {

constexpr const char* NOTIFICATIONS_NAME = "org.freedesktop.Notifications";
constexpr const char* NOTIFICATIONS_PATH = "/org/freedesktop/Notifications";
constexpr const char* NOTIFICATIONS_INTERFACE = "org.freedesktop.Notifications";
constexpr const char* APPLICATION_NAME = "Velmo";
// The icon installed in the hicolor theme, and the desktop entry that lets the desktop group the
// notification with the program.
constexpr const char* APPLICATION_ICON = "dev.velmo.Bridge";
constexpr const char* DESKTOP_ENTRY = "dev.velmo.Bridge";
// Each notice reports that the bridge, or something the user asked of it, cannot do its work;
// critical notifications stay until the user dismisses them, so one that appears while nobody looks
// (a start at login) is not lost.
constexpr guchar URGENCY_CRITICAL = 2;
// Let the notification service choose how long it stays.
constexpr gint32 EXPIRE_AS_THE_SERVICE_CHOOSES = -1;
// A service started on demand by the bus can take a few seconds to come up. The call is
// asynchronous, so this only bounds how long its reply is waited for in the background.
constexpr gint NOTIFY_REPLY_TIMEOUT_MS = 10'000;

struct PendingNotice {
    std::string summary;
    std::string body;
};

// The shell's session bus; null without one. Read and written on the main thread only.
GDBusConnection* notification_bus = nullptr;

// Servers that announce "body-markup" (most do) read the body as markup: the three characters that
// would be taken for markup are escaped, quotes are not, so the text reads the same everywhere.
std::string escape_markup(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// The service's answer, or the bus's error when there is no notification service: either way the
// diagnostic line has been written already, and nothing more is said.
void on_notify_reply(GObject* bus, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply != nullptr) {
        g_variant_unref(reply);
    }
    if (error != nullptr) {
        g_error_free(error);
    }
}

gboolean send_notice(gpointer data) {
    const auto& notice = *static_cast<const PendingNotice*>(data);
    if (notification_bus == nullptr) {
        return G_SOURCE_REMOVE;
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(URGENCY_CRITICAL));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(DESKTOP_ENTRY));
    const std::string body = escape_markup(notice.body);
    g_dbus_connection_call(
        notification_bus, NOTIFICATIONS_NAME, NOTIFICATIONS_PATH, NOTIFICATIONS_INTERFACE, "Notify",
        g_variant_new("(susss@asa{sv}i)", APPLICATION_NAME, 0U, APPLICATION_ICON,
                      notice.summary.c_str(), body.c_str(), g_variant_new_strv(nullptr, 0), &hints,
                      EXPIRE_AS_THE_SERVICE_CHOOSES),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, NOTIFY_REPLY_TIMEOUT_MS, nullptr,
        on_notify_reply, nullptr);
    return G_SOURCE_REMOVE;
}

void discard_notice(gpointer data) {
    delete static_cast<PendingNotice*>(data);
}

}  // namespace

void attach_notifications(GDBusConnection* bus) {
    notification_bus = bus == nullptr ? nullptr : G_DBUS_CONNECTION(g_object_ref(bus));
}

void show_notice(std::string summary, std::string body) {
    // Handed to the main thread's loop, which owns the bus; attaching a source wakes that loop.
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, send_notice,
                          new PendingNotice{std::move(summary), std::move(body)}, discard_notice);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

}  // namespace velmo
