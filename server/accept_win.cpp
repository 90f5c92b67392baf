#include <mswsock.h>
#include <winsock2.h>

#include <array>
#include <boost/asio.hpp>

#include "base/socket_io.h"
#include "server/accept.h"

namespace velmo {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

error_code last_socket_error() {
    return error_code(::WSAGetLastError(), boost::system::system_category());
}

// The socket that a connection is accepted into, closed unless the loop's socket took it.
struct PendingSocket {
    NativeSocket socket;
    explicit PendingSocket(NativeSocket socket) : socket(socket) {}
    PendingSocket(const PendingSocket&) = delete;
    PendingSocket& operator=(const PendingSocket&) = delete;
    ~PendingSocket() {
        if (socket != INVALID_SOCKET) {
            close_socket(socket);
        }
    }
};

// AcceptEx writes both ends' addresses after the first data, each in a slot of at least this size.
constexpr DWORD ACCEPTED_ADDRESS_SIZE = sizeof(sockaddr_storage) + 16;

}  // namespace

error_code open_acceptor(tcp::acceptor& acceptor, const tcp& protocol) {
    // asio's own sockets are inherited by every process started with inherited handles.
    auto socket = open_socket(protocol.family(), protocol.type(), protocol.protocol());
    if (!socket) {
        return error_code(socket.error().value(), boost::system::system_category());
    }
    error_code ec;
    acceptor.assign(protocol, *socket, ec);
    if (ec) {
        close_socket(*socket);
        return ec;
    }
    // Windows lets a restarted bridge bind again by default, while SO_REUSEADDR would let two
    // programs listen on the same port at once. An exclusive bind also keeps another program from
    // taking the port over the bridge's head.
    const BOOL exclusive = TRUE;
    if (::setsockopt(*socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0) {
        return last_socket_error();
    }
    return {};
}

error_code prepare_for_accepting(tcp::acceptor&) {
    // Connections are accepted through the loop's completion port, never in place.
    return {};
}

namespace {

// Whether an accept failed because its peer left (reset the connection) before it was accepted:
// Windows says ERROR_NETNAME_DELETED, wine ERROR_UNEXP_NET_ERR. Such a failure concerns that one
// connection; it must not make the accept loop pause as a lack of sockets does (a burst of resets
// from one client kept every other client waiting a second for each).
bool is_gone_before_accept(const error_code& ec) {
    switch (ec.value()) {
        case ERROR_NETNAME_DELETED:
        case ERROR_UNEXP_NET_ERR:
        case ERROR_CONNECTION_ABORTED:
        case WSAECONNRESET:
        case WSAECONNABORTED:
            return ec.category() == boost::system::system_category();
        default:
            return false;
    }
}

}  // namespace

// Accepts with AcceptEx into a socket of our own, which no child process inherits (asio's accept
// makes an inheritable one). The listener belongs to the acceptor's loop, whose completion port
// reports the accept; the accepted socket is then handed to `loop`.
asio::awaitable<std::expected<tcp::socket, error_code>> accept_connection(tcp::acceptor& acceptor,
                                                                          asio::io_context& loop) {
    auto opened = open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (!opened) {
        co_return std::unexpected(
            error_code(opened.error().value(), boost::system::system_category()));
    }
    PendingSocket peer{*opened};
    std::array<char, 2 * ACCEPTED_ADDRESS_SIZE> addresses;
    const auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec, ignored] =
        co_await asio::async_initiate<decltype(token), void(error_code, std::size_t)>(
            [&](auto handler) {
                asio::windows::overlapped_ptr operation(acceptor.get_executor(),
                                                        std::move(handler));
                DWORD received = 0;
                const BOOL done = ::AcceptEx(acceptor.native_handle(), peer.socket,
                                             addresses.data(), 0, ACCEPTED_ADDRESS_SIZE,
                                             ACCEPTED_ADDRESS_SIZE, &received, operation.get());
                const int failure = ::WSAGetLastError();
                if (!done && failure != ERROR_IO_PENDING) {
                    operation.complete(error_code(failure, boost::system::system_category()), 0);
                    return;
                }
                // Completed or not, the completion port reports it.
                operation.release();
            },
            token);
    if (is_gone_before_accept(ec)) {
        ec = asio::error::connection_aborted;
    }
    if (ec) {
        co_return std::unexpected(ec);
    }
    // Without this the accepted socket knows neither its peer nor its own address.
    const SOCKET listener = acceptor.native_handle();
    if (::setsockopt(peer.socket, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                     reinterpret_cast<const char*>(&listener), sizeof listener) != 0) {
        co_return std::unexpected(last_socket_error());
    }
    tcp::socket socket(loop);
    socket.assign(tcp::v4(), peer.socket, ec);
    if (ec) {
        co_return std::unexpected(ec);
    }
    peer.socket = INVALID_SOCKET;
    co_return std::move(socket);
}

}  // namespace velmo
