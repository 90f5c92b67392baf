#include <fcntl.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cerrno>

#include "base/posix_socket.h"
#include "server/accept.h"

namespace velmo {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

error_code open_acceptor(tcp::acceptor& acceptor, const tcp& protocol) {
    error_code ec;
    acceptor.open(protocol, ec);
    if (ec) {
        return ec;
    }
    const int fd = acceptor.native_handle();
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    // A restarted bridge binds again while its old connections linger in TIME_WAIT; a listener
    // of another program on the same address still refuses the bind. On macOS, as on the BSDs, one
    // on the wildcard address does not: the more specific binding, ours, then takes the loopback
    // connections, where Linux refuses it.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    return ec;
}

error_code prepare_for_accepting(tcp::acceptor& acceptor) {
    // Accepting in place must never block the loop.
    error_code ec;
    acceptor.non_blocking(true, ec);
    return ec;
}

// Accepts close-on-exec from the start where the system can (asio's own accept needs two more
// system calls to set that, and one more try before each wait).
asio::awaitable<std::expected<tcp::socket, error_code>> accept_connection(tcp::acceptor& acceptor,
                                                                          asio::io_context& loop) {
    while (true) {
        auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return std::unexpected(ec);
        }
        const auto fd = accept_socket(acceptor.native_handle());
        if (fd) {
            tcp::socket socket(loop);
            socket.assign(tcp::v4(), *fd, ec);
            if (ec) {
                ::close(*fd);
                co_return std::unexpected(ec);
            }
            co_return std::move(socket);
        }
        // Another process sharing the listener (after a fork) may have taken it.
        const int error = fd.error().value();
        if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
            co_return std::unexpected(
                boost::system::error_code(error, boost::system::system_category()));
        }
    }
}

}  // namespace velmo
