// How the proxy engine's event loops watch the sockets that curl uses: the platform's own way to
// recognise a socket behind a number that curl may close at any time, to wait for it on an event
// loop without owning curl's number, and to open and close the sockets the engine makes for curl.
// Each platform's file (watched_socket_posix.h, watched_socket_win.h) defines:
//
//   SocketIdentity: which socket a number of curl's referred to when it was taken.
//     static std::expected<SocketIdentity, std::error_code> of(curl_socket_t);
//     bool matches(curl_socket_t) const noexcept;  // still that socket, not closed nor reused
//
//   WatchedSocket: the loop's own handle to one of curl's sockets, closed only by the engine.
//     static WatchedSocket duplicate(asio::io_context&, curl_socket_t);  // throws system_error
//     curl_socket_t native() noexcept;
//     template <class Handler> void async_wait(WatchedSocket::Wait, Handler&&);  //
//     void(error_code) void close() noexcept;     // pending waits complete with operation_aborted
//     bool has_news() noexcept;  // bytes, the end or an error waiting, without taking any
//
//   curl_socket_t open_curl_socket(int family, int type, int protocol) noexcept;
//     // inherited by no child process; CURL_SOCKET_BAD on failure
//   int close_curl_socket(curl_socket_t) noexcept;
#pragma once

#if defined(_WIN32)
#include "proxy/watched_socket_win.h"
#else
#include "proxy/watched_socket_posix.h"
#endif
