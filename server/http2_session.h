// HTTP/2 without TLS, for clients that open the connection with the HTTP/2 preface.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <string_view>

#include "server/routes.h"

namespace boost::asio {
class io_context;
}

namespace velmo {

// The HTTP/2 connection preface that a client sends first.
inline constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves an HTTP/2 connection whose first bytes (the preface, and possibly more) are already in
// `received`. Every stream is dispatched like an HTTP/1.1 request: the bridge group, then the
// proxy, then the merged refusal. Returns once the connection is set going; the connection then
// lives on in its own handlers, on the socket's executor, until the client closes it or both sides
// have nothing more to say.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket,
                                         boost::beast::flat_buffer received,
                                         std::shared_ptr<const BridgeRoutes> routes,
                                         boost::asio::io_context& runtime);

}  // namespace velmo
