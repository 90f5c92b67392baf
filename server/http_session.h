// One accepted connection of the local server: HTTP/1.1 with persistent connections, or HTTP/2 when
// the client opens with the HTTP/2 preface.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>

#include "server/routes.h"

namespace boost::asio {
class io_context;
}

namespace velmo {

// The most a request head may hold, in either HTTP version: browsers send large cookie fields to
// the web app's pages, which the fallback route serves. For HTTP/1.1 it bounds the request line and
// header fields as read; for HTTP/2 the header list as RFC 9113 counts it (each field's name and
// value plus 32 bytes).
inline constexpr std::size_t REQUEST_HEADER_LIMIT = 64 * 1024;

// Serves every request on `socket` until the client closes it. `runtime` is the loop that runs the
// connection, where its proxied exchanges run too.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const BridgeRoutes> routes,
                                              boost::asio::io_context& runtime);

}  // namespace velmo
