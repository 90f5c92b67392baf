// One accepted connection of the local server: HTTP/1.1 with persistent connections, or HTTP/2 when
// the client opens with the HTTP/2 preface.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "server/routes.h"

namespace boost::asio {
class io_context;
}

namespace velmo {

// Serves every request on `socket` until the client closes it. `runtime` is the loop that runs the
// connection, where its proxied exchanges run too.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const BridgeRoutes> routes,
                                              boost::asio::io_context& runtime);

}  // namespace velmo
