// The socket calls that the server, the relay and the proxy make past the event loop, for the one
// thing each needs that the loop's library does not offer (a socket no child process inherits, a
// look at the next byte, a send that never waits).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

namespace velmo {

// The system's handle of a socket: a descriptor on POSIX systems, Winsock's SOCKET on Windows.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

// Opens a socket (the arguments of socket(2)) that no process this program starts inherits, and
// that the event loop can watch.
std::expected<NativeSocket, std::error_code> open_socket(int family, int type,
                                                         int protocol) noexcept;

void close_socket(NativeSocket socket) noexcept;

// What the next read from a socket would give, found without waiting.
enum class Peek {
    // Nothing has arrived: a read would wait.
    nothing,
    // At least a byte is there.
    data,
    // The end of the stream, or an error, which ends it just the same.
    ended,
};

// Looks at the next byte without taking it.
Peek peek_socket(NativeSocket socket) noexcept;

// Reads and drops what has arrived, at most `scratch.size()` bytes, without waiting: data when it
// dropped some.
Peek discard_input(NativeSocket socket, std::span<std::byte> scratch) noexcept;

// Waits at most `timeout` until input or the end of the stream is there to read. False only when
// the wait itself failed; true too when the time ran out or a signal cut the wait short.
bool wait_for_input(NativeSocket socket, std::chrono::milliseconds timeout) noexcept;

// The most pieces that send_without_waiting sends in one call: it sends no more than the first
// SEND_PIECES_LIMIT.
inline constexpr std::size_t SEND_PIECES_LIMIT = 8;

// Sends what the connection takes at once of `pieces`, in order, without waiting and without a
// signal when the peer has gone; returns how many bytes it took (0 when it would have to wait) or
// the error. Where the system has no flag for a single send that does not wait (Windows), the
// socket is left in non-blocking mode, which the event loop's own operations do not mind. Where it
// has no flag against the signal (macOS), the socket must say so itself, as those that open_socket,
// accept_socket (base/posix_socket.h) and Asio make do.
std::expected<std::size_t, std::error_code> send_without_waiting(
    NativeSocket socket, std::span<const std::span<const std::byte>> pieces) noexcept;

}  // namespace velmo
