// The Linux backend of show_notice (app/notices.h): freedesktop Desktop Notifications on the
// session bus.
#pragma once

#include <gio/gio.h>

namespace velmo {

// Hands the notifier the session bus the shell runs on, or null when it runs without one. Called
// once, on the main thread, before the shell's loop runs: notices are sent from that loop (the
// default main context), so until it runs they wait, and a process that ends without running it (a
// second launch that hands over to the running instance) shows none.
void attach_notifications(GDBusConnection* bus);

}  // namespace velmo
