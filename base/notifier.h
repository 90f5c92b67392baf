// Failures the user must see. A program started from the application menu or at login has nobody
// reading its standard error, so the failures that leave the bridge useless, and those of the
// conveniences around it (opening the browser, start at login), are also shown as a desktop
// notification, besides their diagnostic line. This is part of the platform seam: the rule of how
// often each is shown lives once (app/notices.cpp); each desktop's backend shows them its own way.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace velmo {

// What a notice is about.
enum class UserNotice {
    // The server cannot listen on its port: the bridge is not running.
    bridge_not_listening,
    // No ADB server runs and none could be started: the relay will not work.
    adb_server_unavailable,
    // The web-app origins cannot be read: the server does not start.
    origin_configuration_unreadable,
    // The browser could not be opened on the web app, at start or at the user's request.
    web_app_not_opened,
    // The start-at-login registration could not be read or changed.
    login_item_failed,
    // No tray shows the icon a while after the start.
    no_tray,
    // Not a notice: the number of kinds, which sizes every table indexed by them.
    kinds,
};

inline constexpr std::size_t USER_NOTICE_KINDS = std::to_underlying(UserNotice::kinds);

// Whether a notice is shown only the first time it is reported in a run. Those of the background
// (the server's, the ADB link's) are, however often their cause recurs; those that answer something
// the user just asked for (Open, Run at startup) are shown each time, so that a second attempt that
// fails again does not fail silently.
constexpr bool shown_once_per_run(UserNotice notice) {
    return notice != UserNotice::web_app_not_opened && notice != UserNotice::login_item_failed;
}

// Shows one desktop notification with `summary` and `body` (plain text), unless `notice` is shown
// once per run and was shown already. Callable from any thread; returns at once and never waits for
// the desktop. Without a desktop to show it (no session bus, no notification service) nothing is
// shown and nothing is written: the caller's diagnostic line is all there is.
void notify_user(UserNotice notice, std::string summary, std::string body);

}  // namespace velmo
