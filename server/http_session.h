// The HTTP/1.1 side of an accepted connection: persistent connections, each request sorted by the
// bridge routes and otherwise forwarded to the proxy, whose reply goes out with the head that
// server/reply_head.h gives it; a WebSocket upgrade hands the connection over to a relay session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>

#include "server/routes.h"

namespace boost::asio {
class io_context;
}

namespace velmo {

// Serves every request on `socket`, whose first bytes are already in `received`, until the client
// closes it. `runtime` is the loop that runs the connection, where its proxied exchanges run too.
boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket socket,
                                         boost::beast::flat_buffer received,
                                         std::shared_ptr<const BridgeRoutes> routes,
                                         boost::asio::io_context& runtime);

// Answers 400 on a connection whose client ended it before its first bytes said which protocol it
// speaks, then closes it: what it sent cannot be a whole request.
boost::asio::awaitable<void> refuse_unreadable_opening(boost::asio::ip::tcp::socket socket);

}  // namespace velmo
