#include <winsock2.h>

#include "adb/adb_socket.h"
#include "base/windows_text.h"

namespace velmo {

std::expected<NativeSocket, std::error_code> open_socket(int family, int type, int protocol) {
    // Overlapped, as Asio's completion port needs it; never inherited, even by a process started
    // without a handle list.
    const SOCKET socket = ::WSASocketW(family, type, protocol, nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        return std::unexpected(windows_error(static_cast<unsigned long>(::WSAGetLastError())));
    }
    return socket;
}

void close_socket(NativeSocket socket) {
    ::closesocket(socket);
}

}  // namespace velmo
