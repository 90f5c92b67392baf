// The engine's sockets on POSIX systems: a socket is recognised by its inode, and the loop watches
// a duplicate descriptor of it (see watched_socket.h).
#pragma once

#include <curl/curl.h>
#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <expected>
#include <system_error>
#include <utility>

namespace velmo::proxy_detail {

class SocketIdentity {
  public:
    static std::expected<SocketIdentity, std::error_code> of(curl_socket_t fd) noexcept;
    bool matches(curl_socket_t fd) const noexcept;

  private:
    explicit SocketIdentity(ino_t inode) : inode_(inode) {}
    ino_t inode_;
};

class WatchedSocket {
  public:
    enum class Wait { read, write };

    // A duplicate of `source`, close-on-exec, registered with `loop`.
    static WatchedSocket duplicate(boost::asio::io_context& loop, curl_socket_t source);

    curl_socket_t native() noexcept { return descriptor_.native_handle(); }

    template <class Handler>
    void async_wait(Wait wait, Handler&& handler) {
        descriptor_.async_wait(wait == Wait::read ? boost::asio::posix::descriptor_base::wait_read
                                                  : boost::asio::posix::descriptor_base::wait_write,
                               std::forward<Handler>(handler));
    }

    void close() noexcept {
        boost::system::error_code ignored;
        descriptor_.close(ignored);
    }

    bool has_news() noexcept;

  private:
    explicit WatchedSocket(boost::asio::posix::stream_descriptor descriptor)
        : descriptor_(std::move(descriptor)) {}

    boost::asio::posix::stream_descriptor descriptor_;
};

curl_socket_t open_curl_socket(int family, int type, int protocol) noexcept;
int close_curl_socket(curl_socket_t fd) noexcept;

}  // namespace velmo::proxy_detail
