// The socket calls of the POSIX systems that Linux and macOS make differently, beyond the portable
// ones of socket_io.h: Linux sets a socket's flags as it is made, macOS in calls of their own. Each
// system's file of socket_io implements them.
#pragma once

#include <expected>
#include <system_error>

namespace velmo {

// Accepts a connection waiting on the non-blocking `listener` as a socket that no process this
// program starts inherits, and that never raises SIGPIPE; the error otherwise (one that would
// block, or interrupted, when the connection was taken first or none waits).
std::expected<int, std::error_code> accept_socket(int listener) noexcept;

// The flags that keep a send from raising SIGPIPE (none where the socket says so itself).
extern const int SEND_WITHOUT_SIGNAL;

}  // namespace velmo
