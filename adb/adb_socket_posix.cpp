#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "adb/adb_socket.h"

namespace velmo {

std::expected<NativeSocket, std::error_code> open_socket(int family, int type, int protocol) {
    const int descriptor = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (descriptor < 0) {
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    return descriptor;
}

void close_socket(NativeSocket socket) {
    ::close(socket);
}

}  // namespace velmo
