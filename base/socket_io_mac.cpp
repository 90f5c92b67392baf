#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/posix_socket.h"
#include "base/socket_io.h"

namespace velmo {
namespace {

// macOS has neither SOCK_CLOEXEC nor MSG_NOSIGNAL: a new socket is made close-on-exec, and told
// never to raise SIGPIPE, in calls of their own. A process started in between does not inherit it
// all the same, as every process this program starts keeps only the descriptors its file actions
// name (POSIX_SPAWN_CLOEXEC_DEFAULT, base/spawn_setup_mac.cpp). Closes `socket` when that fails.
std::expected<int, std::error_code> prepared(int socket) noexcept {
    if (socket < 0) {
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    const int on = 1;
    if (::fcntl(socket, F_SETFD, FD_CLOEXEC) != 0 ||
        ::setsockopt(socket, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) {
        const std::error_code error(errno, std::system_category());
        ::close(socket);
        return std::unexpected(error);
    }
    return socket;
}

}  // namespace

// The socket itself keeps sends from raising SIGPIPE (SO_NOSIGPIPE, set where it is made: here,
// and by Asio for the sockets it opens).
const int SEND_WITHOUT_SIGNAL = 0;

std::expected<NativeSocket, std::error_code> open_socket(int family, int type,
                                                         int protocol) noexcept {
    return prepared(::socket(family, type, protocol));
}

// The accepted socket is non-blocking, as the listener is (BSD's rule, unlike Linux's), which the
// event loop's operations do not mind: they set that mode themselves.
std::expected<int, std::error_code> accept_socket(int listener) noexcept {
    return prepared(::accept(listener, nullptr, nullptr));
}

}  // namespace velmo
