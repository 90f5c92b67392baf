// Failures the user must see. A program started from the application menu or at login has nobody
// reading its standard error, so the few failures that leave the bridge useless are also shown as a
// desktop notification, besides their diagnostic line. This is part of the platform seam: each
// desktop's backend shows them its own way.
#pragma once

#include <string>

namespace velmo {

// What a notice is about. Each is shown at most once per run, however often it is reported.
enum class UserNotice {
    // The server cannot listen on its port: the bridge is not running.
    bridge_not_listening,
    // No ADB server runs and none could be started: the relay will not work.
    adb_server_unavailable,
    // The web-app origins cannot be read: the server does not start.
    origin_configuration_unreadable,
};

// Shows one desktop notification with `summary` and `body` (plain text), unless one for `notice`
// was shown already. Callable from any thread; returns at once and never waits for the desktop.
// Without a desktop to show it (no session bus, no notification service) nothing is shown and
// nothing is written: the caller's diagnostic line is all there is, as before.
void notify_user(UserNotice notice, std::string summary, std::string body);

}  // namespace velmo
