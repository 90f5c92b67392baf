// Opening the web app in the user's default browser.
#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace velmo {

// Opens web_app_url() in the user's default browser, detached, as `open_url` does it (on POSIX
// through xdg-open, found through PATH: standard streams on /dev/null, its own session, never
// waited for, and never left behind as a defunct process). Returns once the opener has been
// started; an error means it could not be. Keeps no state; callable from any thread.
std::error_code open_web_app();

// True unless one argument is exactly AUTO_RUN_FLAG (byte for byte, at any position, the program's
// own path included). Every other argument means nothing.
bool should_open_at_startup(const std::vector<std::string>& arguments);

// The process's own argument list, read from the system so that no thread has to be handed it.
std::vector<std::string> process_arguments();

// Opens the web app unless the process was started with AUTO_RUN_FLAG. An error is the opener's.
std::error_code startup_browser_open();

}  // namespace velmo
