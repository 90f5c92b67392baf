#include "server/page_stream.h"

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <span>
#include <tuple>
#include <vector>

#include "base/socket_io.h"

namespace velmo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// After the closing handshake, or once the stream has failed, the page has this long to close its
// end of the connection before the bridge closes it anyway. A page normally closes at once on the
// end of the bridge's stream; one that keeps its end open must not keep the connection, and its
// descriptor, for longer.
constexpr std::chrono::milliseconds PAGE_LEAVE_WAIT{500};

// Sends what the connection takes at once, without waiting; returns how many bytes it took (0 when
// it would have to wait) or the error.
std::tuple<error_code, std::size_t> send_in_place(
    tcp::socket& socket, const beast::buffers_suffix<std::vector<asio::const_buffer>>& buffers) {
    std::array<std::span<const std::byte>, SEND_PIECES_LIMIT> pieces;
    std::size_t count = 0;
    for (const auto buffer : buffers) {
        if (count == pieces.size()) {
            break;
        }
        pieces[count++] = {static_cast<const std::byte*>(buffer.data()), buffer.size()};
    }
    const auto sent = send_without_waiting(socket.native_handle(), std::span(pieces).first(count));
    if (!sent) {
        return {error_code(sent.error().value(), boost::system::system_category()), 0};
    }
    return {error_code{}, *sent};
}

// The first byte of a Close frame from the server: FIN and the opcode (a control frame is never
// fragmented, and the server uses no reserved bit).
constexpr std::uint8_t CLOSE_FRAME_START = 0x88;

// Whether a write the layer asks for is its Close frame: the layer writes each of its frames whole
// as one write, and after the 101 answer it writes nothing but control frames.
bool starts_close_frame(const std::vector<asio::const_buffer>& buffers) {
    for (const auto& buffer : buffers) {
        if (buffer.size() > 0) {
            return *static_cast<const std::uint8_t*>(buffer.data()) == CLOSE_FRAME_START;
        }
    }
    return false;
}

asio::awaitable<PageStream::WriteResult> write_whole(std::shared_ptr<PageStream::State> state,
                                                     std::vector<asio::const_buffer> buffers,
                                                     std::uint64_t ticket) {
    // First come, first served, in the order the writes were asked for, so that a stream of
    // messages cannot starve the layer's pong, and no message overtakes the layer's Close.
    if (ticket != state->serving && !state->broken) {
        ++state->waiting;
        do {
            co_await state->turn.async_wait(asio::as_tuple(asio::use_awaitable));
        } while (ticket != state->serving && !state->broken);
        --state->waiting;
    }
    if (state->broken) {
        co_return PageStream::WriteResult{
            boost::system::errc::make_error_code(boost::system::errc::not_enough_memory), 0};
    }
    const auto size = asio::buffer_size(buffers);
    beast::buffers_suffix<std::vector<asio::const_buffer>> rest(std::move(buffers));
    // What the connection takes at once goes out in place; for the rest, the runtime waits until
    // the page has made room.
    auto [ec, total] = send_in_place(state->socket, rest);
    rest.consume(total);
    while (!ec && total < size) {
        std::size_t n = 0;
        std::tie(ec, n) =
            co_await state->socket.async_write_some(rest, asio::as_tuple(asio::use_awaitable));
        rest.consume(n);
        total += n;
    }
    ++state->serving;
    if (state->waiting > 0) {
        state->turn.cancel();
    }
    co_return PageStream::WriteResult{ec, total};
}

asio::awaitable<PageStream::WriteResult> refuse_after_close() {
    co_return PageStream::WriteResult{websocket::error::closed, 0};
}

// Reads and discards what the page still sends until its end of the connection arrives.
asio::awaitable<void> read_until_page_end(tcp::socket& socket) {
    std::array<char, 512> discarded;
    while (true) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(discarded),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return;
        }
    }
}

// Gives the page PAGE_LEAVE_WAIT to close its end; the caller closes the connection afterwards.
// Holds the connection's state, so that the session can end meanwhile.
asio::awaitable<void> let_page_leave(std::shared_ptr<PageStream::State> state) {
    asio::steady_timer deadline(state->socket.get_executor(), PAGE_LEAVE_WAIT);
    // Whichever ends first cancels the other.
    co_await (read_until_page_end(state->socket) ||
              deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
}

}  // namespace

PageStream::State::State(tcp::socket socket)
    : socket(std::move(socket)),
      turn(this->socket.get_executor(), asio::steady_timer::time_point::max()) {}

PageStream::PageStream(tcp::socket socket) : state_(std::make_shared<State>(std::move(socket))) {}

asio::awaitable<PageStream::WriteResult> PageStream::send_message(
    std::vector<asio::const_buffer> buffers) {
    if (state_->closing) {
        return refuse_after_close();
    }
    // The turn is taken now, so that a Close the layer asks for before this write's task first runs
    // comes after this message.
    const auto ticket = state_->next_ticket++;
    try {
        return write_whole(state_, std::move(buffers), ticket);
    } catch (...) {
        // The turn will never be served: the writes after it fail rather than wait for ever.
        state_->broken = true;
        state_->turn.cancel();
        throw;
    }
}

void PageStream::start_whole_write(
    std::vector<asio::const_buffer> buffers,
    asio::any_completion_handler<void(error_code, std::size_t)> handler) {
    using Handler = asio::any_completion_handler<void(error_code, std::size_t)>;
    const auto out_of_memory =
        boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    // Whatever is thrown, the write fails as a value: an exception must not reach the layer's
    // operation, which runs as a completion in the event loop. The handler is held apart until the
    // write is under way, so that a failure to start it can still complete it.
    std::shared_ptr<Handler> waiting;
    // Decided now, not when the write's task first runs: a message asked for after this Close must
    // be refused, and one asked for before it must go out first.
    state_->closing = state_->closing || starts_close_frame(buffers);
    const auto ticket = state_->next_ticket++;
    try {
        waiting = std::make_shared<Handler>(std::move(handler));
        asio::co_spawn(get_executor(), write_whole(state_, std::move(buffers), ticket),
                       [waiting, out_of_memory](std::exception_ptr failure, WriteResult result) {
                           if (failure) {
                               result = {out_of_memory, 0};
                           }
                           Handler handler = std::move(*waiting);
                           std::move(handler)(std::get<0>(result), std::get<1>(result));
                       });
        return;
    } catch (...) {
    }
    // The turn taken will never be served: the writes after it fail rather than wait for ever.
    state_->broken = true;
    state_->turn.cancel();
    Handler& pending = waiting ? *waiting : handler;
    if (pending) {
        asio::post(get_executor(),
                   beast::bind_front_handler(std::move(pending), out_of_memory, std::size_t{0}));
    }
}

void PageStream::start_teardown(beast::role_type role,
                                asio::any_completion_handler<void(error_code)> handler) {
    // The server closes first (RFC 6455, 7.1.1); the bridge only ever speaks as the server.
    error_code shut;
    if (role == beast::role_type::server) {
        state_->socket.shutdown(tcp::socket::shutdown_send, shut);
    }
    error_code ignored;
    if (shut) {
        // The page's connection is gone already: there is nothing to wait for.
        state_->socket.close(ignored);
    } else {
        try {
            asio::co_spawn(get_executor(), let_page_leave(state_),
                           [state = state_](std::exception_ptr) {
                               error_code ignored;
                               state->socket.close(ignored);
                           });
        } catch (...) {
            // Without memory for the wait, the page gets no time to leave.
            state_->socket.close(ignored);
        }
    }
    // The handshake is over either way: the connection is closed, or will be shortly, by itself.
    asio::post(get_executor(), beast::bind_front_handler(std::move(handler), error_code{}));
}

void teardown(beast::role_type role, PageStream& stream, error_code& ec) {
    // As the asynchronous form, except that this one waits for the page itself (at most
    // PAGE_LEAVE_WAIT).
    auto& socket = stream.next_layer();
    ec = {};
    error_code shut;
    if (role == beast::role_type::server) {
        socket.shutdown(tcp::socket::shutdown_send, shut);
    }
    if (!shut) {
        const auto deadline = std::chrono::steady_clock::now() + PAGE_LEAVE_WAIT;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !wait_for_input(socket.native_handle(), left)) {
                break;
            }
            std::array<std::byte, 512> discarded;
            if (discard_input(socket.native_handle(), discarded) == Peek::ended) {
                break;
            }
        }
    }
    error_code ignored;
    socket.close(ignored);
}

}  // namespace velmo
