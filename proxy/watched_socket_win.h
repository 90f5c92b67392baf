// The engine's sockets on Windows (see watched_socket.h). A socket is recognised by a handle of our
// own to it, compared with curl's number by the kernel. The loop's handle is a duplicate socket
// whose readiness the socket driver reports to an event that the loop waits on: Asio's sockets
// would tie the socket to one loop's completion port for the rest of its life, which neither a
// move between loops nor a second watch of the same socket could undo.
#pragma once

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

namespace velmo::proxy_detail {

class SocketIdentity {
  public:
    static std::expected<SocketIdentity, std::error_code> of(curl_socket_t fd) noexcept;
    bool matches(curl_socket_t fd) const noexcept;

  private:
    struct CloseHandle {
        void operator()(void* handle) const noexcept;
    };
    explicit SocketIdentity(void* handle) : handle_(handle) {}
    std::unique_ptr<void, CloseHandle> handle_;
};

class WatchedSocket {
  public:
    enum class Wait { read, write };

    static WatchedSocket duplicate(boost::asio::io_context& loop, curl_socket_t source);

    curl_socket_t native() noexcept;

    template <class Handler>
    void async_wait(Wait wait, Handler&& handler) {
        start_wait(wait,
                   std::function<void(boost::system::error_code)>(std::forward<Handler>(handler)));
    }

    void close() noexcept;
    bool has_news() noexcept;

    // The waiting, shared with the loop's pending completions.
    class State;

  private:
    explicit WatchedSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void start_wait(Wait wait, std::function<void(boost::system::error_code)> handler);

    std::shared_ptr<State> state_;
};

curl_socket_t open_curl_socket(int family, int type, int protocol) noexcept;
int close_curl_socket(curl_socket_t fd) noexcept;

}  // namespace velmo::proxy_detail
