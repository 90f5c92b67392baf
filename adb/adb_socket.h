// The ADB link's socket, opened so that no child process inherits it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <system_error>

namespace velmo {

using NativeSocket = boost::asio::ip::tcp::socket::native_handle_type;

// A new socket (the arguments are socket()'s) that no process we start inherits: close-on-exec in
// the same call on POSIX, so that a child started by another thread meanwhile cannot inherit it,
// and not inheritable on Windows. The caller owns it.
std::expected<NativeSocket, std::error_code> open_socket(int family, int type, int protocol);

// Closes a socket from `open_socket` that was never handed to Asio.
void close_socket(NativeSocket socket);

}  // namespace velmo
