#include "server/http2_session.h"

namespace velmo {

boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket,
                                         boost::beast::flat_buffer,
                                         std::shared_ptr<const BridgeRoutes>,
                                         boost::asio::io_context&) {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return;
}

}  // namespace velmo
