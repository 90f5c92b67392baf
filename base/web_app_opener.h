// Opening the web app in the user's default browser: a convenience, whose failure is reported where
// the user looks and never stops the caller, the server's start-up or the shell.
#pragma once

namespace velmo {

// Opens web_app_url() in the user's default browser, detached, as `open_url` does it (on Linux
// through xdg-open, found through PATH; on macOS through /usr/bin/open). Returns once the opener
// has been started or has failed.
// A failure is reported on the thread that finds it: one line on standard error and a notice
// (UserNotice::web_app_not_opened), each saying what failed and that the bridge keeps running.
// Keeps no state; callable from any thread.
void open_web_app();

// Opens the web app unless the process was started with AUTO_RUN_FLAG.
void startup_browser_open();

}  // namespace velmo
