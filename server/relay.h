// A relay session: one page's WebSocket tied to one fresh connection to the ADB server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "server/page_stream.h"

namespace velmo {

// Takes the accepted WebSocket and relays its binary messages to a fresh ADB connection and that
// connection's bytes back as binary messages, until both directions have ended. Must run on the
// WebSocket's executor (its worker's loop), where both directions run as one task. Flow control is
// end to end: neither side is read while the other side's write of the previous piece is pending.
// Other message kinds are not forwarded; the page's end half-closes the ADB connection; the ADB
// server's end sends an empty Close frame. Once a Close frame has been sent to the page, what the
// ADB server still sends is read and dropped until it ends its side, so that the ADB connection is
// never closed with input unread (the system would reset it, and bytes from the page still on
// their way to the ADB server would be lost). Otherwise a failure to write to either side, or
// anything thrown inside the session, abandons the session: no Close frame, both connections
// dropped, one diagnostic line on standard error; it never throws. Owns everything it uses; when it
// returns, both connections are released (the page's after at most a short wait for the page to
// close its end). No time-out: a session lasts as long as either side keeps its end open.
boost::asio::awaitable<void> run_relay_session(BridgeWebSocket websocket);

// Takes over `socket`, whose request the WebSocket route has accepted with `accept_key`, as the
// server side of a WebSocket: answers 101, then starts a relay session on the socket's executor and
// returns. `received` is what the client sent after its request head, which the WebSocket layer
// reads first. When the connection is lost before the answer has gone out, no session starts.
boost::asio::awaitable<void> start_relay_session(boost::asio::ip::tcp::socket socket,
                                                 std::string received, std::string_view accept_key);

}  // namespace velmo
