// Handing a URL to the desktop's default browser.
#pragma once

#include <functional>
#include <string>
#include <system_error>

namespace velmo {

// Why a URL could not be opened, in the user's words as much as the system's.
struct UrlOpenFailure {
    std::error_code error;
    // The opener, and where it was looked for: on Linux "xdg-open" and the PATH searched; on macOS
    // "/usr/bin/open"; on Windows the association the shell follows for http and https links.
    std::string opener;
    // What the user can do so that opening works next time, as a clause that follows "and".
    std::string remedy;
};

using UrlOpenFailed = std::function<void(const UrlOpenFailure& failure)>;

// Opens `url` in the user's default browser, detached from us: never waited for, never left behind
// as a defunct process, holding none of our descriptors or handles. Returns once the opening has
// been started, without waiting for the browser. When it cannot be, `on_failure` is called once, on
// the thread that finds out; otherwise never.
//
// On POSIX the desktop's opener (xdg-open found through PATH on Linux, /usr/bin/open on macOS)
// runs in its own session with its standard streams on /dev/null; its failure to start is found
// before this returns, and reported on the calling thread. On Windows the shell opens the URL on a
// thread of its own, as that may take as long as a browser's start, and the shell's failure is
// reported on that thread.
void open_url(const std::string& url, UrlOpenFailed on_failure);

}  // namespace velmo
