// A relay session: one page's WebSocket tied to one fresh connection to the ADB server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace velmo {

using BridgeWebSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// Takes the accepted WebSocket and relays binary messages to and from the ADB server until both
// directions have ended. Owns everything it uses; when it returns, both connections are released.
boost::asio::awaitable<void> run_relay_session(BridgeWebSocket websocket);

}  // namespace velmo
