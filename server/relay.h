// A relay session: one page's WebSocket tied to one fresh connection to the ADB server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>

namespace velmo {

using BridgeWebSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// The most the session reads from the ADB server at once, and so the largest message it sends to
// the page.
inline constexpr std::size_t ADB_READ_BUFFER_SIZE = 1024 * 1024;

// Takes the accepted WebSocket and relays its binary messages to a fresh ADB connection and that
// connection's bytes back as binary messages, until both directions have ended. Must run on the
// WebSocket's executor (its worker's loop), where both directions run as one task. Flow control is
// end to end: neither side is read while the other side's write of the previous piece is pending.
// Other message kinds are not forwarded; the page's end half-closes the ADB connection; the ADB
// server's end sends an empty Close frame. A failure to write to either side abandons the session:
// no Close frame, both connections dropped, one diagnostic line on standard error. Owns everything
// it uses; when it returns, both connections are released. No time-out: a session lasts as long as
// either side keeps its end open.
boost::asio::awaitable<void> run_relay_session(BridgeWebSocket websocket);

}  // namespace velmo
