#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/posix_socket.h"
#include "base/socket_io.h"

namespace velmo {
namespace {

// Whether a failed call only found nothing to do at once, or was cut short by a signal.
bool would_wait() noexcept {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

Peek peek_result(ssize_t received) noexcept {
    if (received > 0) {
        return Peek::data;
    }
    return received == 0 || !would_wait() ? Peek::ended : Peek::nothing;
}

}  // namespace

void close_socket(NativeSocket socket) noexcept {
    ::close(socket);
}

Peek peek_socket(NativeSocket socket) noexcept {
    char byte;
    return peek_result(::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT));
}

Peek discard_input(NativeSocket socket, std::span<std::byte> scratch) noexcept {
    return peek_result(::recv(socket, scratch.data(), scratch.size(), MSG_DONTWAIT));
}

bool wait_for_input(NativeSocket socket, std::chrono::milliseconds timeout) noexcept {
    pollfd readable{.fd = socket, .events = POLLIN};
    return ::poll(&readable, 1, static_cast<int>(timeout.count())) >= 0 || errno == EINTR;
}

std::expected<std::size_t, std::error_code> send_without_waiting(
    NativeSocket socket, std::span<const std::span<const std::byte>> pieces) noexcept {
    std::array<iovec, SEND_PIECES_LIMIT> vectors;
    std::size_t count = 0;
    for (const auto piece : pieces.first(std::min(pieces.size(), vectors.size()))) {
        vectors[count++] = iovec{const_cast<std::byte*>(piece.data()), piece.size()};
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    const auto sent = ::sendmsg(socket, &message, MSG_DONTWAIT | SEND_WITHOUT_SIGNAL);
    if (sent >= 0) {
        return static_cast<std::size_t>(sent);
    }
    if (would_wait()) {
        return 0;
    }
    return std::unexpected(std::error_code(errno, std::system_category()));
}

}  // namespace velmo
