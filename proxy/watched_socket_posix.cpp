#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "proxy/watched_socket.h"

namespace velmo::proxy_detail {

std::expected<SocketIdentity, std::error_code> SocketIdentity::of(curl_socket_t fd) noexcept {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    return SocketIdentity(status.st_ino);
}

bool SocketIdentity::matches(curl_socket_t fd) const noexcept {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && status.st_ino == inode_;
}

WatchedSocket WatchedSocket::duplicate(boost::asio::io_context& loop, curl_socket_t source) {
    const int duplicate = ::fcntl(source, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        throw std::system_error(errno, std::generic_category(), "duplicating curl's socket");
    }
    try {
        return WatchedSocket(boost::asio::posix::stream_descriptor(loop, duplicate));
    } catch (...) {
        ::close(duplicate);
        throw;
    }
}

bool WatchedSocket::has_news() noexcept {
    char byte = 0;
    const ssize_t peeked = ::recv(native(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

curl_socket_t open_curl_socket(int family, int type, int protocol) noexcept {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int close_curl_socket(curl_socket_t fd) noexcept {
    return ::close(fd);
}

}  // namespace velmo::proxy_detail
