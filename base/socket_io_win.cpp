#include <winsock2.h>

#include <algorithm>
#include <array>
#include <climits>
#include <type_traits>

#include "base/socket_io.h"

namespace velmo {
namespace {

static_assert(std::is_same_v<NativeSocket, SOCKET>);

std::error_code last_socket_error() noexcept {
    return std::error_code(::WSAGetLastError(), std::system_category());
}

// Winsock answers nothing before WSAStartup. The event loop's library starts it too; each start
// counts, and this one lasts as long as the process.
bool start_winsock() noexcept {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// Whether input or the end of the stream is there; Windows has no flag that makes a single read
// return at once, and the sockets of the event loop block unless told otherwise.
bool has_input(NativeSocket socket) noexcept {
    WSAPOLLFD readable{.fd = socket, .events = POLLRDNORM, .revents = 0};
    return ::WSAPoll(&readable, 1, 0) != 0;
}

Peek receive_result(int received) noexcept {
    if (received > 0) {
        return Peek::data;
    }
    return received == 0 || ::WSAGetLastError() != WSAEWOULDBLOCK ? Peek::ended : Peek::nothing;
}

}  // namespace

std::expected<NativeSocket, std::error_code> open_socket(int family, int type,
                                                         int protocol) noexcept {
    if (!start_winsock()) {
        return std::unexpected(std::error_code(WSANOTINITIALISED, std::system_category()));
    }
    // Overlapped, for the event loop's completion port.
    const SOCKET socket = ::WSASocketW(family, type, protocol, nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        return std::unexpected(last_socket_error());
    }
    return socket;
}

void close_socket(NativeSocket socket) noexcept {
    ::closesocket(socket);
}

Peek peek_socket(NativeSocket socket) noexcept {
    if (!has_input(socket)) {
        return Peek::nothing;
    }
    char byte;
    return receive_result(::recv(socket, &byte, 1, MSG_PEEK));
}

Peek discard_input(NativeSocket socket, std::span<std::byte> scratch) noexcept {
    if (!has_input(socket)) {
        return Peek::nothing;
    }
    const auto size = static_cast<int>(std::min<std::size_t>(scratch.size(), INT_MAX));
    return receive_result(::recv(socket, reinterpret_cast<char*>(scratch.data()), size, 0));
}

bool wait_for_input(NativeSocket socket, std::chrono::milliseconds timeout) noexcept {
    WSAPOLLFD readable{.fd = socket, .events = POLLRDNORM, .revents = 0};
    return ::WSAPoll(&readable, 1, static_cast<INT>(timeout.count())) != SOCKET_ERROR;
}

std::expected<std::size_t, std::error_code> send_without_waiting(
    NativeSocket socket, std::span<const std::span<const std::byte>> pieces) noexcept {
    // Windows has no flag that makes one send return at once: the socket itself is made
    // non-blocking. The event loop's overlapped operations do not depend on the mode, and its
    // own blocking calls wait by themselves when told that the socket would block.
    u_long non_blocking = 1;
    if (::ioctlsocket(socket, FIONBIO, &non_blocking) != 0) {
        return std::unexpected(last_socket_error());
    }
    std::array<WSABUF, SEND_PIECES_LIMIT> buffers;
    DWORD count = 0;
    for (const auto piece : pieces.first(std::min(pieces.size(), buffers.size()))) {
        // A piece too large for one buffer goes out in part, and nothing after it this time.
        const auto size = static_cast<ULONG>(std::min<std::size_t>(piece.size(), ULONG_MAX));
        buffers[count++] =
            WSABUF{size, const_cast<char*>(reinterpret_cast<const char*>(piece.data()))};
        if (size < piece.size()) {
            break;
        }
    }
    DWORD sent = 0;
    if (::WSASend(socket, buffers.data(), count, &sent, 0, nullptr, nullptr) == 0) {
        return sent;
    }
    if (::WSAGetLastError() == WSAEWOULDBLOCK) {
        return 0;
    }
    return std::unexpected(last_socket_error());
}

}  // namespace velmo
