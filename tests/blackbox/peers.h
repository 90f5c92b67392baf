// Peers and probes for the black-box tests that watch the built program's resources from outside: a
// client socket that leaves in a chosen way, a stand-in ADB server that drains what it gets, the
// program's descriptor table, and hand-made wire formats (WebSocket frames, HTTP/2 frames).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/recording_origin.h"
#include "support/velmo_process.h"

namespace velmo::testing {

using namespace std::chrono_literals;

// One line per open descriptor, "number -> what it refers to", for a failure message.
std::string descriptor_table(pid_t pid);

// How a client ends its connection.
enum class Departure {
    // An orderly close: whatever has arrived is read first, since a close with unread bytes would
    // send a reset instead.
    fin,
    // An abortive close (SO_LINGER with a zero time-out): the peer gets a reset.
    rst,
};
const char* departure_name(Departure departure);

// A TCP client on plain system calls, so that a test decides every byte and the way it leaves.
class Client {
  public:
    // Connects to 127.0.0.1:port. A `receive_buffer` above zero is set before connecting, so that
    // the window offered to the server stays that small.
    explicit Client(unsigned short port = 15037, int receive_buffer = 0);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    // Sends all of `bytes`; false when the connection fails first.
    bool send(std::string_view bytes);
    // True when bytes (or the end of the stream) arrive within `timeout`.
    bool readable(std::chrono::milliseconds timeout);
    // What has arrived, after waiting up to `timeout` for the first byte; empty at the end of the
    // stream or when nothing came.
    std::string receive_some(std::chrono::milliseconds timeout);
    // True when the server ends the connection (end of stream or reset) within `timeout`; whatever
    // it sends before is read and dropped.
    bool closed_by_peer(std::chrono::milliseconds timeout);
    void shutdown_send();
    // Ends the connection; the object is spent afterwards.
    void leave(Departure departure);

  private:
    int fd_ = -1;
    bool connected_ = false;
};

// The web-app stand-in as these tests run it: on `port`, every answer ending its connection, so
// that the program keeps no connection to it between requests and its descriptors can be counted
// exactly.
inline OriginOptions counted_origin(unsigned short port) {
    return {.connection_per_request = true, .port = port};
}

// Listens on 127.0.0.1:5037 in place of the ADB server, accepts every connection and reads it to
// its end, then closes it, as a server does with a client that has finished.
class DrainingAdbServer {
  public:
    DrainingAdbServer();
    ~DrainingAdbServer();
    DrainingAdbServer(const DrainingAdbServer&) = delete;
    DrainingAdbServer& operator=(const DrainingAdbServer&) = delete;

    std::size_t accepted() const { return accepted_.load(); }
    // Bytes read from all connections so far.
    std::size_t received() const { return received_.load(); }

  private:
    void serve(std::stop_token stop);

    int listener_ = -1;
    std::atomic<std::size_t> accepted_{0};
    std::atomic<std::size_t> received_{0};
    std::jthread thread_;
};

// A GET /bridge/ping on a connection of its own is answered 200.
bool ping_answered();
// Brings the program to the rest state a baseline is taken in: every worker's event loop makes its
// descriptors on its first connection, and the proxy keeps the engines of `proxied_at_once`
// exchanges (to the stand-in origin's /slow/300) for later requests. False when a step failed.
bool warm_up(int proxied_at_once);
// What arrives until the end of an answer's head (or until nothing more comes within `quiet`).
std::string read_until_head_end(Client& client, std::chrono::milliseconds quiet = 5s);

// The start of a WebSocket connection to /bridge, as a page without an Origin field sends it.
std::string websocket_handshake();
// True when `bytes` begin with the bridge's "101 Switching Protocols" answer.
bool is_switching_protocols(std::string_view bytes);
// One WebSocket frame from the client: masked, with the given first byte (FIN, RSV and opcode).
std::string websocket_frame(std::uint8_t first_byte, std::string_view payload,
                            std::uint32_t mask = 0x37fa213d);

// HTTP/2: frame types and flags used here, frames, and a request's HEADERS frame.
namespace h2 {
inline constexpr std::uint8_t DATA = 0x0, HEADERS = 0x1, PRIORITY = 0x2, RST_STREAM = 0x3,
                              SETTINGS = 0x4, PUSH_PROMISE = 0x5, PING = 0x6, GOAWAY = 0x7,
                              WINDOW_UPDATE = 0x8, CONTINUATION = 0x9;
inline constexpr std::uint8_t END_STREAM = 0x1, ACK = 0x1, END_HEADERS = 0x4, PADDED = 0x8,
                              PRIORITY_FLAG = 0x20;

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload);
// A header block of literal fields without indexing (every name and value under 127 bytes).
std::string header_block(const std::vector<std::pair<std::string, std::string>>& fields);
std::string request(std::uint32_t stream, std::string_view method, std::string_view path,
                    bool end_stream);
// The client's connection preface followed by its empty SETTINGS frame.
std::string client_start();
}  // namespace h2

}  // namespace velmo::testing
