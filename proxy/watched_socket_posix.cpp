// The engine's sockets on POSIX systems: a socket is recognised by its inode, and the loop watches
// a duplicate descriptor of it.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>

#include "base/socket_io.h"
#include "proxy/watched_socket.h"

namespace velmo::proxy_detail {

class WatchedSocket::State {
  public:
    explicit State(boost::asio::posix::stream_descriptor descriptor)
        : descriptor(std::move(descriptor)) {}

    boost::asio::posix::stream_descriptor descriptor;
};

std::expected<SocketIdentity, std::error_code> SocketIdentity::of(curl_socket_t fd) noexcept {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    return SocketIdentity(status.st_ino);
}

bool SocketIdentity::matches(curl_socket_t fd) const noexcept {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && status.st_ino == mark_;
}

SocketIdentity::~SocketIdentity() = default;

WatchedSocket WatchedSocket::duplicate(boost::asio::io_context& loop, curl_socket_t source) {
    const int duplicate = ::fcntl(source, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        throw std::system_error(errno, std::generic_category(), "duplicating curl's socket");
    }
    try {
        return WatchedSocket(
            std::make_shared<State>(boost::asio::posix::stream_descriptor(loop, duplicate)));
    } catch (...) {
        ::close(duplicate);
        throw;
    }
}

curl_socket_t WatchedSocket::native() noexcept {
    return state_->descriptor.native_handle();
}

void WatchedSocket::async_wait(Wait wait, WaitHandler handler) {
    state_->descriptor.async_wait(wait == Wait::read
                                      ? boost::asio::posix::descriptor_base::wait_read
                                      : boost::asio::posix::descriptor_base::wait_write,
                                  std::move(handler));
}

void WatchedSocket::close() noexcept {
    boost::system::error_code ignored;
    state_->descriptor.close(ignored);
}

bool WatchedSocket::has_news() noexcept {
    char byte = 0;
    const ssize_t peeked = ::recv(native(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

curl_socket_t open_curl_socket(int family, int type, int protocol) noexcept {
    return open_socket(family, type, protocol).value_or(CURL_SOCKET_BAD);
}

int close_curl_socket(curl_socket_t fd) noexcept {
    return ::close(fd);
}

}  // namespace velmo::proxy_detail
