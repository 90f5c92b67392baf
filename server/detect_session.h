// An accepted connection before it is known which protocol it speaks: its first bytes decide, and
// the connection is handed to the HTTP/1.1 or the HTTP/2 session with every byte read so far.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "server/routes.h"

namespace boost::asio {
class io_context;
}

namespace velmo {

// Serves every request on `socket` until the client closes it: HTTP/2 when the client opens with
// the HTTP/2 preface, HTTP/1.1 otherwise. `runtime` is the loop that runs the connection, where its
// proxied exchanges run too.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const BridgeRoutes> routes,
                                              boost::asio::io_context& runtime);

}  // namespace velmo
