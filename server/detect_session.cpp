#include "server/detect_session.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <string_view>

#include "server/http2_session.h"
#include "server/http_session.h"

namespace velmo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

enum class Opening { http1, http2, ended };

// Which protocol the client's first bytes ask for: the HTTP/2 preface, or anything else (HTTP/1.1).
// Reads only until that is decided; every byte read stays in `buffer` for whichever protocol serves
// the connection. A client that leaves (or resets) before that has nothing more to say. No read may
// follow one that met the end of the stream: Asio's epoll reactor (Linux) then marks the socket
// drained and waits for a readiness event that never comes, which kept every connection closed
// before its first byte open for good. Its kqueue reactor (macOS) tries each read before waiting
// and would meet the end again, so the rule costs nothing there.
asio::awaitable<Opening> read_opening(tcp::socket& socket, beast::flat_buffer& buffer) {
    while (true) {
        const auto received =
            std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
        const auto compared = std::min(received.size(), HTTP2_PREFACE.size());
        if (received.substr(0, compared) != HTTP2_PREFACE.substr(0, compared)) {
            co_return Opening::http1;
        }
        if (compared == HTTP2_PREFACE.size()) {
            co_return Opening::http2;
        }
        auto [ec, n] = co_await socket.async_read_some(
            buffer.prepare(HTTP2_PREFACE.size() - compared), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return Opening::ended;
        }
        buffer.commit(n);
    }
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket,
                                       std::shared_ptr<const BridgeRoutes> routes,
                                       asio::io_context& runtime) {
    beast::flat_buffer received;
    switch (co_await read_opening(socket, received)) {
        case Opening::http2:
            co_await serve_http2(std::move(socket), std::move(received), routes, runtime);
            break;
        case Opening::http1:
            co_await serve_http1(std::move(socket), std::move(received), routes, runtime);
            break;
        case Opening::ended:
            // No read may follow the end of the stream: Asio's epoll reactor (Linux) would wait
            // for a readiness event that never comes, and the connection would stay open for
            // good. What arrived before the end is the start of the preface, never a whole
            // request.
            if (received.size() > 0) {
                co_await refuse_unreadable_opening(std::move(socket));
            }
            break;
    }
}

}  // namespace velmo
