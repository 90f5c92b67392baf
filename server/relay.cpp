#include "server/relay.h"

namespace velmo {

boost::asio::awaitable<void> run_relay_session(BridgeWebSocket websocket) {
    boost::beast::error_code ignored;
    websocket.next_layer().close(ignored);
    co_return;
}

}  // namespace velmo
