// How the proxy engine's event loops watch the sockets that curl uses: recognising the socket
// behind a number that curl may close at any time, waiting for it on an event loop without owning
// curl's number, and opening and closing the sockets that the engine makes for curl. Declared once;
// each platform's file (watched_socket_posix.cpp, watched_socket_win.cpp) defines the members and
// the state behind them.
#pragma once

#include <curl/curl.h>

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

namespace boost::asio {
class io_context;
}

namespace velmo::proxy_detail {

// Which socket a number of curl's referred to when it was taken.
class SocketIdentity {
  public:
    static std::expected<SocketIdentity, std::error_code> of(curl_socket_t fd) noexcept;

    // Whether `fd` still refers to that socket: neither closed nor reused for another one.
    bool matches(curl_socket_t fd) const noexcept;

    SocketIdentity(SocketIdentity&& other) noexcept : mark_(std::exchange(other.mark_, 0)) {}
    SocketIdentity& operator=(SocketIdentity&& other) noexcept {
        std::swap(mark_, other.mark_);
        return *this;
    }
    ~SocketIdentity();

  private:
    explicit SocketIdentity(std::uint64_t mark) noexcept : mark_(mark) {}

    // The platform's mark of the socket: its inode on POSIX; on Windows a handle of our own to it,
    // which the identity closes.
    std::uint64_t mark_;
};

// The loop's own handle to one of curl's sockets, closed only by the engine.
class WatchedSocket {
  public:
    enum class Wait { read, write };
    using WaitHandler = std::function<void(boost::system::error_code)>;

    // A duplicate of `source`, inherited by no child process, registered with `loop`. Throws
    // std::system_error.
    static WatchedSocket duplicate(boost::asio::io_context& loop, curl_socket_t source);

    WatchedSocket(WatchedSocket&&) noexcept = default;
    WatchedSocket& operator=(WatchedSocket&&) noexcept = default;

    curl_socket_t native() noexcept;

    // Calls `handler` on the loop once the socket is ready for `wait` (a failed connection counts
    // as ready for both), or with operation_aborted once the socket is closed. One wait of each
    // kind at a time.
    void async_wait(Wait wait, WaitHandler handler);

    // Closes the duplicate; pending waits complete with operation_aborted.
    void close() noexcept;

    // Whether bytes, the end of the stream or an error wait on the socket, without taking any.
    bool has_news() noexcept;

    // The platform's handle and waiting, shared on Windows with the loop's pending completions.
    class State;

  private:
    explicit WatchedSocket(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

// A socket for curl, inherited by no child process; CURL_SOCKET_BAD on failure.
curl_socket_t open_curl_socket(int family, int type, int protocol) noexcept;
int close_curl_socket(curl_socket_t fd) noexcept;

}  // namespace velmo::proxy_detail
