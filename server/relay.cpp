#include "server/relay.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "adb/adb_link.h"
#include "base/bridge_status.h"
#include "base/task_failure.h"
#include "server/adb_read_buffer.h"

namespace velmo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// The WebSocket layer's limit on one message from the page.
constexpr std::size_t WEBSOCKET_MESSAGE_LIMIT = 64 * 1024 * 1024;
constexpr std::string_view SERVER_NAME = "velmo";

// Once the ADB server sends in bulk, the page's connection gets a send buffer that takes a whole
// message at once: with the system's default, a 1 MiB message leaves in a score of pieces, each
// waiting for the page to make room. Small sessions keep the default (and the memory).
constexpr std::size_t LARGE_READ = 256 * 1024;
constexpr int PAGE_SEND_BUFFER_SIZE = 2 * 1024 * 1024;

// What both directions of one session share. Both run on the WebSocket's executor, never at the
// same moment, so nothing here needs a lock.
struct RelaySession {
    BridgeWebSocket& websocket;
    tcp::socket& adb;
    // Names the session in diagnostics: the page's address and port.
    std::string page;
    bool abandoned = false;
    // Whether the page's connection has been given room for whole large messages.
    bool large_sends = false;
};

tcp::socket& page_socket(BridgeWebSocket& websocket) {
    return websocket.next_layer().next_layer();
}

std::string describe_page(const tcp::socket& socket) {
    error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (ec) {
        return "(unknown page)";
    }
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// Stops the session wherever each direction is: both sockets are closed at once, so that nothing
// more is sent on either (in particular no Close frame) and the other direction's pending step ends
// with an error it ignores.
void abandon(RelaySession& session, const char* step, const char* detail) {
    if (session.abandoned) {
        return;
    }
    session.abandoned = true;
    std::fprintf(stderr, "relay session %s: %s: %s\n", session.page.c_str(), step, detail);
    error_code ignored;
    page_socket(session.websocket).close(ignored);
    session.adb.close(ignored);
}

void abandon(RelaySession& session, const char* step, const error_code& ec) {
    abandon(session, step, ec.message().c_str());
}

// The ADB connection is in non-blocking mode: what it can take or give at once is written or read
// in place, and only the rest waits on the runtime. That spares a busy connection a round through
// the scheduler for each piece, which costs more than the piece's copy.

// Writes all of `bytes` unless the connection fails or takes none of a non-empty remainder; returns
// the error and how many bytes it took.
asio::awaitable<std::tuple<error_code, std::size_t>> write_to_adb(tcp::socket& adb,
                                                                  asio::const_buffer bytes) {
    error_code ec;
    std::size_t written = 0;
    while (written < bytes.size()) {
        const auto n = adb.write_some(bytes + written, ec);
        if (ec || n == 0) {
            break;
        }
        written += n;
    }
    if (ec != asio::error::would_block) {
        co_return std::tuple{ec, written};
    }
    // Whole pieces, not the 64 KiB ones a composed write would take.
    ec = {};
    while (!ec && written < bytes.size()) {
        std::size_t n = 0;
        std::tie(ec, n) =
            co_await adb.async_write_some(bytes + written, asio::as_tuple(asio::use_awaitable));
        written += n;
    }
    co_return std::tuple{ec, written};
}

// Reads what has arrived, or waits until at least one byte, the end of the stream or an error does.
// A read that returned less than it asked for emptied the connection: the next one would most
// likely find nothing, so it waits on the runtime at once (which tries once before it waits)
// instead of trying in place first.
asio::awaitable<std::tuple<error_code, std::size_t>> read_from_adb(tcp::socket& adb,
                                                                   asio::mutable_buffer into,
                                                                   bool drained) {
    if (!drained) {
        error_code ec;
        const auto n = adb.read_some(into, ec);
        if (ec != asio::error::would_block) {
            co_return std::tuple{ec, n};
        }
    }
    co_return co_await adb.async_read_some(into, asio::as_tuple(asio::use_awaitable));
}

// Page to ADB server. The next message is received only once the previous payload has been written
// in full.
asio::awaitable<void> pump_websocket_to_adb(RelaySession& session) {
    beast::flat_buffer message;
    while (true) {
        // The WebSocket layer answers pings and the page's Close frame by itself; only whole data
        // messages, the end of the stream or an error come back here. An error is the end of the
        // page's stream too.
        auto [ec, size] =
            co_await session.websocket.async_read(message, asio::as_tuple(asio::use_awaitable));
        if (session.abandoned) {
            co_return;
        }
        if (ec) {
            break;
        }
        if (session.websocket.got_binary() && size > 0) {
            auto [write_ec, written] = co_await write_to_adb(session.adb, message.data());
            if (session.abandoned) {
                co_return;
            }
            if (write_ec) {
                abandon(session, "writing to the ADB server failed", write_ec);
                co_return;
            }
            if (written < size) {
                abandon(session, "the ADB server accepted no bytes",
                        boost::system::errc::make_error_code(boost::system::errc::io_error));
                co_return;
            }
        }
        message.consume(message.size());
    }
    // The ADB server sees the end of its input and can still answer: only our sending direction is
    // shut.
    error_code ec;
    session.adb.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
        abandon(session, "half-closing the ADB connection failed", ec);
    }
}

// The start of an unmasked, final binary frame, as the server side of a WebSocket sends it.
struct FrameHead {
    std::uint8_t bytes[10] = {0x82};
    std::size_t size = 2;
};

FrameHead binary_frame_head(std::size_t payload_size) {
    FrameHead head;
    if (payload_size < 126) {
        head.bytes[1] = static_cast<std::uint8_t>(payload_size);
    } else if (payload_size <= 0xffff) {
        head.bytes[1] = 126;
        head.bytes[2] = static_cast<std::uint8_t>(payload_size >> 8);
        head.bytes[3] = static_cast<std::uint8_t>(payload_size);
        head.size = 4;
    } else {
        head.bytes[1] = 127;
        for (int i = 0; i < 8; ++i) {
            head.bytes[2 + i] =
                static_cast<std::uint8_t>(std::uint64_t{payload_size} >> (56 - 8 * i));
        }
        head.size = 10;
    }
    return head;
}

// ADB server to page. One read is one message, sent as soon as it arrives; the next read waits
// until that message has been written out. Once a Close frame has been sent to the page, the reads
// go on until the ADB server ends its side, and what they return is dropped.
asio::awaitable<void> pump_adb_to_websocket(RelaySession& session) {
    AdbReadBuffer buffer;
    if (const auto failure = buffer.acquire()) {
        abandon(session, "allocating the read buffer failed", failure.message().c_str());
        co_return;
    }
    auto& page = session.websocket.next_layer();
    bool drained = true;
    while (true) {
        auto [ec, size] = co_await read_from_adb(
            session.adb, asio::buffer(buffer.space().data(), buffer.space().size()), drained);
        drained = size < ADB_READ_BUFFER_SIZE;
        if (session.abandoned) {
            co_return;
        }
        if (ec) {
            // The end of the ADB stream, or a read error, which ends it just the same.
            break;
        }
        buffer.filled(size);
        if (page.closing()) {
            // The page's WebSocket is over: these bytes can no longer be delivered. Closing the ADB
            // connection instead would reset it, and what the page sent before its Close might not
            // have reached the ADB server yet.
            continue;
        }
        if (size > LARGE_READ && !session.large_sends) {
            session.large_sends = true;
            error_code ignored;
            page_socket(session.websocket)
                .set_option(asio::socket_base::send_buffer_size(PAGE_SEND_BUFFER_SIZE), ignored);
        }
        const auto head = binary_frame_head(size);
        std::vector<asio::const_buffer> frame(2);
        frame[0] = asio::buffer(head.bytes, head.size);
        frame[1] = asio::buffer(buffer.space().data(), size);
        auto [write_ec, written] = co_await page.send_message(std::move(frame));
        if (session.abandoned) {
            co_return;
        }
        // A message refused, or failed, behind the layer's Close frame is not a failure: the page's
        // end of the WebSocket has come, and the rest of the ADB stream is dropped above.
        if (write_ec && !page.closing()) {
            abandon(session, "sending a message to the page failed", write_ec);
            co_return;
        }
    }
    if (!session.websocket.is_open() || page.closing()) {
        // The page has closed the WebSocket already (or its stream failed, which the other
        // direction sees).
        co_return;
    }
    // An empty Close frame: no status code, no reason.
    auto [ec] = co_await session.websocket.async_close(websocket::close_reason{},
                                                       asio::as_tuple(asio::use_awaitable));
    if (session.abandoned) {
        co_return;
    }
    // The layer reports "aborted" when the page's own Close frame, or the failure of its stream,
    // ended the WebSocket while ours was on its way: the WebSocket is closed either way.
    if (ec && ec != asio::error::operation_aborted && ec != websocket::error::closed) {
        abandon(session, "closing the WebSocket failed", ec);
    }
}

// Runs one direction. Anything it throws (running out of memory, say) abandons the session, so that
// the other direction ends too and nothing escapes into the event loop.
asio::awaitable<void> run_direction(RelaySession& session,
                                    asio::awaitable<void> (*pump)(RelaySession&)) {
    try {
        co_await pump(session);
    } catch (const std::exception& failure) {
        abandon(session, "the session failed", failure.what());
    } catch (...) {
        abandon(session, "the session failed", "an unknown exception");
    }
}

}  // namespace

asio::awaitable<void> run_relay_session(BridgeWebSocket websocket) {
    // Short enough to need no memory of its own, so that even a failure to describe the page can be
    // reported.
    std::string page = "(unknown page)";
    try {
        // The page counts as connected from its accepted WebSocket until the session ends.
        const ConnectedPage connected;
        // Every message to the page is binary and goes out as one frame: the page's WebSocket
        // delivers whole messages anyway, and small frames would only cost time. Small messages
        // leave at once instead of waiting for the page's acknowledgement of earlier ones. The ADB
        // connection keeps the options its link gives it.
        websocket.binary(true);
        websocket.auto_fragment(false);
        error_code ignored;
        page_socket(websocket).set_option(tcp::no_delay(true), ignored);
        page = describe_page(page_socket(websocket));

        // Messages the page sends meanwhile wait in its connection until the pumps run.
        auto connection = co_await open_adb_connection();
        if (!connection) {
            // Dropping the WebSocket without a Close frame tells the page of the failure (an
            // abnormal closure).
            std::fprintf(stderr, "relay session %s: connecting to the ADB server failed: %s\n",
                         page.c_str(), connection.error().message().c_str());
            co_return;
        }

        // Neither direction stops the other: each runs until it ends by itself, unless the session
        // is abandoned.
        RelaySession session{.websocket = websocket, .adb = *connection, .page = page};
        if (!connection->non_blocking()) {
            connection->non_blocking(true, ignored);
        }
        co_await (run_direction(session, pump_websocket_to_adb) &&
                  run_direction(session, pump_adb_to_websocket));
        co_return;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "relay session %s: the session failed: %s\n", page.c_str(),
                     failure.what());
    } catch (...) {
        std::fprintf(stderr, "relay session %s: the session failed: an unknown exception\n",
                     page.c_str());
    }
    // The ADB connection, if there was one, has been released with the rest of the attempt; the
    // page's connection is dropped without a Close frame, as in any abandoned session.
    error_code ignored;
    page_socket(websocket).close(ignored);
}

// Beast writes the 101 answer itself and re-validates the request; it would refuse keys of unusual
// length, which the bridge accepts as they are, so it is given a canonical handshake followed by
// any bytes the client already sent, and the accept value computed from the real key is put back
// into the answer.
asio::awaitable<void> start_relay_session(tcp::socket socket, std::string received,
                                          std::string_view accept_key) {
    received.insert(
        0,
        "GET / HTTP/1.1\r\nHost: bridge\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");

    BridgeWebSocket page(std::move(socket));
    page.set_option(websocket::stream_base::decorator(
        [accept = std::string(accept_key)](websocket::response_type& response) {
            response.set(beast::http::field::sec_websocket_accept, accept);
            response.set(beast::http::field::server, SERVER_NAME);
        }));
    page.read_message_max(WEBSOCKET_MESSAGE_LIMIT);
    auto [ec] =
        co_await page.async_accept(asio::buffer(received), asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return;
    }
    auto executor = page.get_executor();
    asio::co_spawn(executor, run_relay_session(std::move(page)),
                   task_failure_reporter("relay session"));
}

}  // namespace velmo
