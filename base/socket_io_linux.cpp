#include <sys/socket.h>

#include <cerrno>

#include "base/posix_socket.h"
#include "base/socket_io.h"

namespace velmo {

const int SEND_WITHOUT_SIGNAL = MSG_NOSIGNAL;

std::expected<NativeSocket, std::error_code> open_socket(int family, int type,
                                                         int protocol) noexcept {
    const int socket = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (socket < 0) {
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    return socket;
}

std::expected<int, std::error_code> accept_socket(int listener) noexcept {
    const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) {
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    return socket;
}

}  // namespace velmo
