// The two peers of a relay session for tests: a page's WebSocket on ws://127.0.0.1:15037/bridge and
// a stand-in for the ADB server on 127.0.0.1:5037. Every step is bounded in time, so that a fault
// fails a test instead of hanging it.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

// Runs `task` on `io` until it has finished; throws when `timeout` passes first.
template <class T>
T run_until_done(asio::io_context& io, asio::awaitable<T> task,
                 std::chrono::milliseconds timeout = 10s) {
    // Results are carried out through an optional, since a spawned task's own result must be
    // default-constructible.
    auto result = std::make_shared<std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>>();
    auto finished = asio::co_spawn(
        io,
        [](asio::awaitable<T> task, auto result) -> asio::awaitable<void> {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                result->emplace(true);
            } else {
                result->emplace(co_await std::move(task));
            }
        }(std::move(task), result),
        asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (finished.wait_for(0s) != std::future_status::ready) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            throw std::runtime_error("a step did not finish in time");
        }
        io.restart();
        io.run_one_for(deadline - now);
    }
    finished.get();
    if constexpr (!std::is_void_v<T>) {
        return std::move(**result);
    }
}

// A page of the web app: one WebSocket to the bridge, spoken to step by step.
class BridgePage {
  public:
    struct Message {
        beast::error_code ec;
        bool binary = false;
        std::string payload;
    };

    explicit BridgePage(asio::io_context& io);

    // Connects and completes the opening handshake (no Origin field, as a non-browser client sends
    // it).
    beast::error_code open(unsigned short port = 15037);
    beast::error_code send_binary(const std::string& payload);
    beast::error_code send_text(const std::string& payload);
    beast::error_code ping(const std::string& payload);
    // The next data message, or the error that ended the stream (websocket::error::closed after a
    // closing handshake; see close_code() for the code the bridge's Close frame carried).
    Message receive(std::chrono::milliseconds timeout = 10s);
    // Data messages until their payloads add up to `total` bytes or the stream ends.
    std::vector<Message> receive_bytes(std::size_t total, std::chrono::milliseconds timeout = 20s);
    beast::error_code close(websocket::close_code code = websocket::close_code::normal);
    // The status code of the Close frame received, close_code::none when it carried none (a browser
    // reports that as 1005).
    std::uint16_t close_code() const { return socket_.reason().code; }
    const std::vector<std::string>& pongs() const { return pongs_; }

  private:
    asio::io_context& io_;
    websocket::stream<asio::ip::tcp::socket> socket_;
    beast::flat_buffer buffer_;
    std::vector<std::string> pongs_;
};

// One end of a TCP connection, read and written with plain blocking calls under time-outs: a
// connection the stand-in ADB server accepted, or a page that speaks WebSocket by hand.
class PlainPeer {
  public:
    explicit PlainPeer(int descriptor) : descriptor_(descriptor) {}
    PlainPeer(PlainPeer&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    PlainPeer& operator=(PlainPeer&& other) noexcept {
        std::swap(descriptor_, other.descriptor_);
        return *this;
    }
    ~PlainPeer();

    bool write(const std::string& bytes);
    // Exactly `size` bytes, or fewer when the stream ends or the time-out passes.
    std::string read(std::size_t size, std::chrono::milliseconds timeout = 10s);
    // True when the next read reports the end of the stream, with no byte before it.
    bool reads_end_of_stream(std::chrono::milliseconds timeout = 10s);
    void shutdown_send();
    int descriptor() const { return descriptor_; }

  private:
    int descriptor_;
};

// Listens on 127.0.0.1:5037 in place of the ADB server.
class StandInAdbServer {
  public:
    StandInAdbServer();
    ~StandInAdbServer();
    StandInAdbServer(const StandInAdbServer&) = delete;
    StandInAdbServer& operator=(const StandInAdbServer&) = delete;

    std::optional<PlainPeer> accept(std::chrono::milliseconds timeout = 10s);

  private:
    int descriptor_;
};

// A page that speaks WebSocket by hand on a plain connection to ws://127.0.0.1:port/bridge, for
// what a client library would not do: send a frame the protocol forbids, or keep its connection
// open after the closing handshake. Nothing when the connection or the opening handshake fails.
std::optional<PlainPeer> open_plain_page(unsigned short port = 15037);

// A single-frame message as a page sends it (masked): `first_byte` holds FIN, the reserved bits and
// the opcode (0x88 for a Close frame).
std::string masked_frame(std::uint8_t first_byte, const std::string& payload);

// A frame as the bridge sends it (unmasked).
struct ServerFrame {
    std::uint8_t first_byte = 0;
    std::string payload;

    std::uint8_t opcode() const { return first_byte & 0x0f; }
    bool is_close() const { return opcode() == 0x8; }
    // The status code a Close frame carries, 0 when it carries none.
    unsigned close_code() const {
        return payload.size() < 2 ? 0
                                  : static_cast<unsigned char>(payload[0]) * 256u +
                                        static_cast<unsigned char>(payload[1]);
    }
};

// The next frame the bridge sends to a page that speaks WebSocket by hand; nothing when the stream
// ends (or fails, or the time-out passes) before a whole frame has arrived.
std::optional<ServerFrame> read_server_frame(PlainPeer& page,
                                             std::chrono::milliseconds timeout = 10s);

// Sends the ADB host request for the server's version ("000chost:version": four hex digits of
// length, then the request) through a fresh WebSocket and checks the answer a server gives: "OKAY",
// then the version as a length-prefixed hex string, then the end of the connection, which the page
// sees as a Close frame without a status code. Reports failures to the running test.
void expect_version_answer(asio::io_context& io);

// Bytes that are not all alike, so that a reordering or a lost piece shows.
std::string pattern_bytes(std::size_t size, unsigned seed);

}  // namespace velmo::testing
