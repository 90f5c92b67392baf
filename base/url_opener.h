// Handing a URL to the desktop's default browser.
#pragma once

#include <string>
#include <system_error>

namespace velmo {

// Opens `url` in the user's default browser, detached from us: never waited for, never left behind
// as a defunct process, holding none of our descriptors or handles. Returns once the opening has
// been started, without waiting for the browser; an error means it could not be.
//
// On POSIX the desktop's opener, xdg-open found through PATH, runs in its own session with its
// standard streams on /dev/null, and its failure to start is the error. On Windows the shell opens
// the URL on a thread of its own, as that may take as long as a browser's start; the error is only
// that thread's, and a failure of the shell is written as one diagnostic line there.
std::error_code open_url(const std::string& url);

}  // namespace velmo
