// The page's side of a relay session: its connection beneath the WebSocket layer, through which
// every byte to the page goes in order, and how that connection ends.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

namespace velmo {

// The page's connection beneath the WebSocket layer, and the one path of every byte to the page.
// Each write through it goes out whole before the next one starts, in the order they were asked
// for. The relay writes its messages past the layer (the layer would hand a large message to the
// system in 64 KiB pieces, each a round through the event loop), and the layer's own frames (the
// 101 answer, pongs, Close) must never land inside one of them. Once the layer has asked for its
// Close frame to be sent, whether it answers the page's or fails the stream or the relay closes,
// the stream refuses further messages: nothing may follow a Close (RFC 6455, 5.5.1).
class PageStream {
  public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using WriteResult = std::tuple<boost::system::error_code, std::size_t>;

    explicit PageStream(boost::asio::ip::tcp::socket socket);

    executor_type get_executor() noexcept { return state_->socket.get_executor(); }
    boost::asio::ip::tcp::socket& next_layer() noexcept { return state_->socket; }

    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return state_->socket.async_read_some(buffers, std::forward<ReadToken>(token));
    }

    // Writes all of `buffers` after every write asked for before it, or fails. The layer writes
    // each of its frames whole through this.
    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return boost::asio::async_initiate<WriteToken,
                                           void(boost::system::error_code, std::size_t)>(
            [this](boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>
                       handler,
                   const ConstBufferSequence& buffers) {
                start_whole_write(std::vector<boost::asio::const_buffer>(
                                      boost::asio::buffer_sequence_begin(buffers),
                                      boost::asio::buffer_sequence_end(buffers)),
                                  std::move(handler));
            },
            token, buffers);
    }

    // Sends one data message (its frame's head and payload) after everything asked for before it;
    // returns the error and how many bytes went out. Refused with websocket::error::closed, nothing
    // sent, once a Close frame has been asked for.
    boost::asio::awaitable<WriteResult> send_message(
        std::vector<boost::asio::const_buffer> buffers);

    // Whether the layer has asked for a Close frame to be sent: from then on no message reaches the
    // page.
    bool closing() const noexcept { return state_->closing; }

    // For the WebSocket layer's teardown below: ends the connection once the closing handshake is
    // done or the stream has failed, and completes at once, without waiting for the page.
    void start_teardown(
        boost::beast::role_type role,
        boost::asio::any_completion_handler<void(boost::system::error_code)> handler);

    // What the writes share. Kept apart so that a write still waiting when the stream goes away
    // touches only memory it holds itself.
    struct State {
        explicit State(boost::asio::ip::tcp::socket socket);
        boost::asio::ip::tcp::socket socket;
        // Each write takes the next number when it is asked for, and goes out once `serving` has
        // reached it: the order is fixed when the write is asked for, not when its task first runs.
        std::uint64_t next_ticket = 0;
        std::uint64_t serving = 0;
        std::size_t waiting = 0;
        // Writes waiting for their turn wait on this timer, which never expires by itself.
        boost::asio::steady_timer turn;
        bool closing = false;
        // A write could not be started (no memory): the writes after it would wait for ever, so
        // they fail instead.
        bool broken = false;
    };

  private:
    void start_whole_write(
        std::vector<boost::asio::const_buffer> buffers,
        boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)> handler);

    std::shared_ptr<State> state_;
};

// The WebSocket layer ends the page's connection through these (found by argument-dependent lookup)
// after the closing handshake, whichever side began it, and after failing the stream. The server
// closes the connection first: it shuts down its sending direction, gives the page a bounded time
// to close its end, reading and discarding what still arrives, and then closes the connection
// whether or not the page has. The layer's own teardown would wait for the page's end without
// limit, and the relay's receiving half would wait with it. The asynchronous form completes as soon
// as the sending direction is shut; the wait for the page goes on by itself, holding only the
// connection, which is closed when it ends.
void teardown(boost::beast::role_type role, PageStream& stream, boost::system::error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, PageStream& stream, TeardownHandler&& handler) {
    stream.start_teardown(role,
                          boost::asio::any_completion_handler<void(boost::system::error_code)>(
                              std::forward<TeardownHandler>(handler)));
}

using BridgeWebSocket = boost::beast::websocket::stream<PageStream>;

}  // namespace velmo
