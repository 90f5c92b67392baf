// Relay benchmark: the same load, over loopback, against (a) a direct TCP connection to a stand-in
// ADB server (the physical limit of this machine), (b) socat relaying plain TCP to that stand-in (a
// relay that copies through user space as velmo does, with no WebSocket work), (c) the peer relays
// users would otherwise pick, each relaying WebSocket to the stand-in: websockify from Debian
// (Python) and, when its path is given in RELAY_BENCH_NODE_WEBSOCKIFY, the Node.js websockify; and
// (d) velmo's /bridge relay to it. Direct, socat, the Node.js websockify and velmo take turns phase
// by phase over several rounds (RELAY_BENCH_ROUNDS, 5 by default); each figure is the median of its
// rounds, and velmo's figures are also shown round by round against the others of the same round.
// Prints each figure for all of them and velmo's ratios against (a), (b) and the best of (c).
//
// Where the processes run (RELAY_BENCH_PLACEMENT): "free" (the default) leaves it to the scheduler,
// as on a user's machine; "one" keeps the benchmark and every relay on the first processor, so that
// a round trip's time is the work and the switches of the processes it passes through, whichever
// processor each would have woken on (on a shared virtual machine that choice moves a round trip
// by tens of microseconds from run to run); "split" keeps the benchmark on the first processor
// and the relay on the second.
//
// Binds 127.0.0.1:5037, 15037, 16037, 17037 and 18037: run it through bench/relay_bench.sh, which
// gives it network and process namespaces of its own. Every phase is bounded in count and time;
// the whole run takes about three minutes.
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/velmo_process.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned short STAND_IN_PORT = 5037;
constexpr unsigned short VELMO_PORT = 15037;
constexpr unsigned short WEBSOCKIFY_PORT = 16037;
constexpr unsigned short NODE_WEBSOCKIFY_PORT = 17037;
constexpr unsigned short SOCAT_PORT = 18037;
// socat's copy size: velmo's own read size from the ADB server (1 MiB), so that socat is not held
// back by its default of 8 KiB.
constexpr const char* SOCAT_BLOCK_SIZE = "1048576";

constexpr std::size_t MiB = 1024 * 1024;
// Bulk transfers: this many bytes each way, in pieces of a relay's largest message.
constexpr std::size_t BULK_BYTES = 512 * MiB;
constexpr std::size_t BULK_PIECE = MiB;
// Round trips of a small message, one at a time, for the latency percentiles.
constexpr int LATENCY_ROUND_TRIPS = 2000;
constexpr int LATENCY_WARM_UP = 100;
constexpr std::size_t SMALL_MESSAGE = 32;
// Many sessions at once: opened (and measured idle), then all doing round trips for a while.
constexpr int CONCURRENT_SESSIONS = 200;
constexpr auto CONCURRENT_DURATION = 2s;
// Session set-up: several clients at once opening, using once and dropping sessions, bounded in
// time and count.
constexpr int SETUP_CLIENTS = 16;
constexpr auto SETUP_DURATION = 1500ms;
constexpr int SETUP_LIMIT = 6000;
constexpr auto START_TIMEOUT = 10s;
// Rounds of every phase, taken in turns by the targets (RELAY_BENCH_ROUNDS), and the pause before
// each measurement.
constexpr int DEFAULT_ROUNDS = 5;
constexpr auto SETTLE = 200ms;
constexpr std::array<const char*, 5> PHASES = {"up", "down", "latency", "concurrent", "setup"};

// ---- The stand-in ADB server: one thread serving every connection with non-blocking I/O (a thread
// per connection would make thread creation, not the relays, what the set-up figures show). A
// one-byte command, then its work:
//   'E'             echo everything until the end of the stream
//   'S' + 8 bytes   read that many bytes, then answer "K"
//   'G' + 8 bytes   send that many bytes
asio::awaitable<void> serve_stand_in_connection(tcp::socket socket) {
    static const std::vector<char> source(BULK_PIECE, 'd');
    std::unique_ptr<char[]> sink;
    auto ok = [](const boost::system::error_code& ec) { return !ec; };
    const auto use = asio::as_tuple(asio::use_awaitable);
    char command;
    while (true) {
        auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&command, 1), use);
        if (!ok(ec)) {
            break;
        }
        if (command == 'E') {
            char buffer[64 * 1024];
            while (true) {
                auto [read_ec, got] = co_await socket.async_read_some(asio::buffer(buffer), use);
                if (read_ec) {
                    break;
                }
                auto [write_ec, put] =
                    co_await asio::async_write(socket, asio::buffer(buffer, got), use);
                if (write_ec) {
                    break;
                }
            }
            break;
        }
        std::uint64_t size = 0;
        std::tie(ec, n) = co_await asio::async_read(socket, asio::buffer(&size, sizeof size), use);
        if (ec) {
            break;
        }
        if (command == 'S') {
            if (!sink) {
                sink.reset(new char[BULK_PIECE]);
            }
            while (size > 0) {
                std::tie(ec, n) = co_await socket.async_read_some(
                    asio::buffer(sink.get(), std::min<std::uint64_t>(size, BULK_PIECE)), use);
                if (ec) {
                    break;
                }
                size -= n;
            }
            if (size > 0) {
                break;
            }
            std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer("K", 1), use);
            if (ec) {
                break;
            }
        } else if (command == 'G') {
            while (size > 0) {
                const auto piece = std::min<std::uint64_t>(size, source.size());
                std::tie(ec, n) =
                    co_await asio::async_write(socket, asio::buffer(source.data(), piece), use);
                if (ec) {
                    break;
                }
                size -= piece;
            }
            if (size > 0) {
                break;
            }
        } else {
            break;
        }
    }
}

asio::awaitable<void> accept_stand_in_connections(tcp::acceptor& acceptor) {
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        asio::co_spawn(acceptor.get_executor(), serve_stand_in_connection(std::move(socket)),
                       asio::detached);
    }
}

// Listens at once, so that the first client finds the port open, then serves on a thread of its own
// until the program ends.
void start_stand_in(unsigned short port) {
    const int listener = velmo::testing::listen_on_loopback(port, 1024);
    if (listener < 0) {
        std::fprintf(stderr, "relay_bench: cannot listen on 127.0.0.1:%u: %s\n", port,
                     std::strerror(errno));
        std::exit(1);
    }
    // Never destroyed: the thread serves until the process ends.
    auto& io = *new asio::io_context(1);
    auto& acceptor = *new tcp::acceptor(io, tcp::v4(), listener);
    asio::co_spawn(io, accept_stand_in_connections(acceptor), asio::detached);
    std::thread([&io] { io.run(); }).detach();
}

// ---- The client side: the same load through a raw TCP stream or a WebSocket. ----

struct RawChannel {
    explicit RawChannel(asio::io_context& io) : socket(io) {}

    asio::awaitable<void> open(unsigned short port) {
        co_await socket.async_connect({asio::ip::make_address_v4("127.0.0.1"), port},
                                      asio::use_awaitable);
        socket.set_option(tcp::no_delay(true));
    }
    asio::awaitable<void> send(asio::const_buffer bytes) {
        co_await asio::async_write(socket, bytes, asio::use_awaitable);
    }
    asio::awaitable<void> send_bulk(asio::const_buffer bytes) { co_await send(bytes); }
    // Some bytes into `into`; returns how many.
    asio::awaitable<std::size_t> receive(asio::mutable_buffer into) {
        co_return co_await socket.async_read_some(into, asio::use_awaitable);
    }
    // Receives some bytes and drops them; returns how many.
    asio::awaitable<std::size_t> discard() {
        static std::vector<char> scratch(BULK_PIECE);
        co_return co_await socket.async_read_some(asio::buffer(scratch), asio::use_awaitable);
    }

    tcp::socket socket;
};

// The masking keys: xorshift64*, seeded from the clock. Browsers draw theirs from a strong source;
// for the relay only their being different matters, and this costs a few instructions per frame.
std::uint32_t next_masking_key() {
    static std::uint64_t state =
        0x9e3779b97f4a7c15ull ^ static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return static_cast<std::uint32_t>((state * 0x2545f4914f6cdd1dull) >> 32);
}

// Copies `size` bytes from `from` to `to`, masked with the four key bytes: eight bytes at a time
// (the key twice over), then byte by byte. The word loop starts at offset 0, so the key's phase
// carries over to the tail unchanged.
void mask(const std::uint8_t* from, std::size_t size, const std::uint8_t key[4], std::uint8_t* to) {
    std::uint64_t word_key;
    std::memcpy(&word_key, key, 4);
    std::memcpy(reinterpret_cast<std::uint8_t*>(&word_key) + 4, key, 4);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, from + i, 8);
        word ^= word_key;
        std::memcpy(to + i, &word, 8);
    }
    for (; i < size; ++i) {
        to[i] = from[i] ^ key[i % 4];
    }
}

// The longest head of a frame: two bytes, eight of length and four of masking key.
constexpr std::size_t MAX_HEADER_SIZE = 14;
// The bulk piece's masked copies (see WebSocketChannel::send_bulk).
constexpr std::size_t PREMASKED_COPIES = 4;

// The subprotocol the WebSocket clients ask for, if any (the Node.js websockify refuses clients
// that ask for none).
const char* requested_subprotocol = nullptr;

struct WebSocketChannel {
    explicit WebSocketChannel(asio::io_context& io) : socket(io) {}

    asio::awaitable<void> open(unsigned short port) {
        co_await socket.next_layer().async_connect({asio::ip::make_address_v4("127.0.0.1"), port},
                                                   asio::use_awaitable);
        socket.next_layer().set_option(tcp::no_delay(true));
        if (requested_subprotocol != nullptr) {
            socket.set_option(
                websocket::stream_base::decorator([](websocket::request_type& request) {
                    request.set(beast::http::field::sec_websocket_protocol, requested_subprotocol);
                }));
        }
        co_await socket.async_handshake("127.0.0.1:" + std::to_string(port), "/bridge",
                                        asio::use_awaitable);
    }
    // After the opening handshake, frames are written and read past the WebSocket layer: the
    // figures are to show each relay's cost, not this client's (a browser runs its WebSocket in
    // another process, on other processors), and the layer's per-message work and its reads
    // through a small buffer of its own would make this client the bottleneck.

    // One binary frame masked as a browser masks it: with a fresh random key, so that the relay
    // pays for unmasking what it really receives. The client masks eight bytes at a time into a
    // buffer of its own.
    asio::awaitable<void> send(asio::const_buffer bytes) {
        std::uint8_t header[MAX_HEADER_SIZE];
        const std::uint32_t key = next_masking_key();
        const auto header_size = frame_header(bytes.size(), key, header);
        if (masked.size() < bytes.size()) {
            masked.resize(bytes.size());
        }
        mask(static_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
             header + header_size - sizeof key, masked.data());
        const std::array<asio::const_buffer, 2> frame{asio::buffer(header, header_size),
                                                      asio::buffer(masked.data(), bytes.size())};
        co_await asio::async_write(socket.next_layer(), frame, asio::use_awaitable);
    }

    // The same for the bulk pieces, which are always the same bytes: each frame takes one of
    // a few copies masked in advance, each with a random key of its own, picked at random. The
    // relay's work does not depend on the key's value, only on its being there; masking a fresh
    // MiB for every frame would cost this client, which shares the machine's two processors with
    // the relay and the stand-in, a good part of what the relay spends on it.
    asio::awaitable<void> send_bulk(asio::const_buffer bytes) {
        const auto& copies = premasked_copies(bytes);
        const auto& copy = copies[next_masking_key() % copies.size()];
        std::uint8_t header[MAX_HEADER_SIZE];
        const auto header_size = frame_header(bytes.size(), copy.key, header);
        const std::array<asio::const_buffer, 2> frame{
            asio::buffer(header, header_size), asio::buffer(copy.bytes.data(), bytes.size())};
        co_await asio::async_write(socket.next_layer(), frame, asio::use_awaitable);
    }

    struct MaskedCopy {
        std::uint32_t key;
        std::vector<std::uint8_t> bytes;
    };
    // The masked copies of the bulk piece: made once for all channels (the piece never changes).
    static const std::vector<MaskedCopy>& premasked_copies(asio::const_buffer piece) {
        static const std::vector<MaskedCopy> copies = [piece] {
            std::vector<MaskedCopy> made(PREMASKED_COPIES);
            for (auto& copy : made) {
                copy.key = next_masking_key();
                copy.bytes.resize(piece.size());
                std::uint8_t key[4];
                std::memcpy(key, &copy.key, sizeof key);
                mask(static_cast<const std::uint8_t*>(piece.data()), piece.size(), key,
                     copy.bytes.data());
            }
            return made;
        }();
        return copies;
    }

    // Writes the head of a masked, final binary frame of `size` bytes with `key` into `header`;
    // returns its length.
    static std::size_t frame_header(std::uint64_t size, std::uint32_t key,
                                    std::uint8_t (&header)[MAX_HEADER_SIZE]) {
        header[0] = 0x82;
        std::size_t header_size = 2;
        if (size < 126) {
            header[1] = 0x80 | static_cast<std::uint8_t>(size);
        } else if (size <= 0xffff) {
            header[1] = 0x80 | 126;
            header[2] = static_cast<std::uint8_t>(size >> 8);
            header[3] = static_cast<std::uint8_t>(size);
            header_size = 4;
        } else {
            header[1] = 0x80 | 127;
            for (int i = 0; i < 8; ++i) {
                header[2 + i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
            }
            header_size = 10;
        }
        std::memcpy(header + header_size, &key, sizeof key);
        return header_size + sizeof key;
    }

    // Payload bytes of the data frames received, copied into `into` as far as they fit (a frame
    // that does not fit is handed out over several calls); returns how many. Frames from the relay
    // are never masked; a Close frame ends it with an error.
    asio::awaitable<std::size_t> receive(asio::mutable_buffer into) {
        co_return co_await take_payload(static_cast<std::uint8_t*>(into.data()), into.size());
    }
    // Receives some payload bytes and drops them; returns how many.
    asio::awaitable<std::size_t> discard() {
        co_return co_await take_payload(nullptr, std::numeric_limits<std::size_t>::max());
    }

    asio::awaitable<std::size_t> take_payload(std::uint8_t* into, std::size_t room) {
        std::size_t taken = 0;
        while (taken == 0) {
            if (inbox_begin == inbox_end) {
                if (!inbox) {
                    // Large for bulk transfers; small (and never touched beyond what arrives)
                    // otherwise.
                    inbox_size = into == nullptr ? BULK_PIECE : 64 * 1024;
                    inbox.reset(new std::uint8_t[inbox_size]);
                }
                inbox_begin = 0;
                inbox_end = co_await socket.next_layer().async_read_some(
                    asio::buffer(inbox.get(), inbox_size), asio::use_awaitable);
            }
            while (inbox_begin < inbox_end && taken < room) {
                if (frame_remaining > 0) {
                    const auto take = std::min<std::uint64_t>(
                        {frame_remaining, inbox_end - inbox_begin, room - taken});
                    if (into != nullptr) {
                        std::memcpy(into + taken, inbox.get() + inbox_begin, take);
                    }
                    frame_remaining -= take;
                    inbox_begin += take;
                    taken += take;
                    continue;
                }
                frame_head.push_back(inbox[inbox_begin++]);
                if (frame_head.size() < 2) {
                    continue;
                }
                const unsigned size_code = frame_head[1] & 0x7f;
                const std::size_t head_size = 2 + (size_code == 126 ? 2 : size_code == 127 ? 8 : 0);
                if (frame_head.size() < head_size) {
                    continue;
                }
                if ((frame_head[0] & 0x0f) == 0x8 || (frame_head[1] & 0x80) != 0) {
                    throw std::runtime_error(
                        "the relay closed the WebSocket or sent a masked frame");
                }
                frame_remaining = size_code;
                if (size_code >= 126) {
                    frame_remaining = 0;
                    for (std::size_t i = 2; i < head_size; ++i) {
                        frame_remaining = frame_remaining << 8 | frame_head[i];
                    }
                }
                frame_head.clear();
            }
        }
        co_return taken;
    }

    websocket::stream<tcp::socket> socket;
    // The masked copy of the frame being sent.
    std::vector<std::uint8_t> masked;
    // Bytes read but not yet taken, and where the reader is in the stream of frames.
    std::unique_ptr<std::uint8_t[]> inbox;
    std::size_t inbox_size = 0;
    std::size_t inbox_begin = 0;
    std::size_t inbox_end = 0;
    std::vector<std::uint8_t> frame_head;
    std::uint64_t frame_remaining = 0;
};

std::string command(char kind, std::uint64_t size) {
    std::string bytes(1 + sizeof size, '\0');
    bytes[0] = kind;
    std::memcpy(bytes.data() + 1, &size, sizeof size);
    return bytes;
}

template <class Channel>
asio::awaitable<void> receive_exactly(Channel& channel, char* into, std::size_t size) {
    while (size > 0) {
        const auto n = co_await channel.receive(asio::buffer(into, size));
        into += n;
        size -= n;
    }
}

template <class Channel>
asio::awaitable<double> bulk_up(asio::io_context& io, unsigned short port) {
    Channel channel(io);
    co_await channel.open(port);
    static const std::vector<char> piece(BULK_PIECE, 'u');
    const auto start = Clock::now();
    co_await channel.send(asio::buffer(command('S', BULK_BYTES)));
    for (std::size_t sent = 0; sent < BULK_BYTES; sent += BULK_PIECE) {
        co_await channel.send_bulk(asio::buffer(piece));
    }
    char acknowledgement;
    co_await receive_exactly(channel, &acknowledgement, 1);
    co_return BULK_BYTES / std::chrono::duration<double>(Clock::now() - start).count();
}

template <class Channel>
asio::awaitable<double> bulk_down(asio::io_context& io, unsigned short port) {
    Channel channel(io);
    co_await channel.open(port);
    const auto start = Clock::now();
    co_await channel.send(asio::buffer(command('G', BULK_BYTES)));
    for (std::size_t received = 0; received < BULK_BYTES;) {
        received += co_await channel.discard();
    }
    co_return BULK_BYTES / std::chrono::duration<double>(Clock::now() - start).count();
}

template <class Channel>
asio::awaitable<void> round_trip(Channel& channel) {
    static const std::string message(SMALL_MESSAGE, 'r');
    char echo[SMALL_MESSAGE];
    co_await channel.send(asio::buffer(message));
    co_await receive_exactly(channel, echo, sizeof echo);
}

// Calls `visit` with the relay's process and each child it forked (socat and websockify serve each
// connection in a child of their own).
template <class Visit>
void for_each_relay_process(pid_t relay, Visit visit) {
    visit(relay);
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto end_of_name = text.rfind(')');
        if (end_of_name == std::string::npos) {
            continue;
        }
        char state;
        pid_t parent = 0;
        std::sscanf(text.c_str() + end_of_name + 2, "%c %d", &state, &parent);
        if (parent == relay) {
            visit(std::stoi(name));
        }
    }
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

long relay_resident_kib(pid_t relay) {
    long total = 0;
    for_each_relay_process(relay, [&](pid_t pid) { total += resident_kib(pid); });
    return total;
}

// Nanoseconds the relay's threads, and those of its children, have run so far (the scheduler's own
// account: the clock-tick figures of /proc/PID/stat are too coarse for a few thousand round trips).
double relay_processor_ns(pid_t relay) {
    double total = 0;
    for_each_relay_process(relay, [&](pid_t pid) {
        std::error_code ec;
        for (const auto& task :
             fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::ifstream schedstat(task.path() / "schedstat");
            double running = 0;
            if (schedstat >> running) {
                total += running;
            }
        }
    });
    return total;
}

struct Latency {
    double p50_us = 0;
    double p99_us = 0;
    // The relay's processor time per round trip, its threads and children together, the session's
    // set-up spread over its round trips; -1 without a relay.
    double relay_us = -1;
};

template <class Channel>
asio::awaitable<Latency> latency(asio::io_context& io, unsigned short port,
                                 std::optional<pid_t> relay) {
    const double processor_before = relay ? relay_processor_ns(*relay) : 0;
    Channel channel(io);
    co_await channel.open(port);
    co_await channel.send(asio::buffer("E", 1));
    std::vector<double> samples;
    for (int i = 0; i < LATENCY_WARM_UP + LATENCY_ROUND_TRIPS; ++i) {
        const auto start = Clock::now();
        co_await round_trip(channel);
        if (i >= LATENCY_WARM_UP) {
            samples.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    // Read while the session is still open: socat's child for it is gone once it ends.
    const double relay_us = relay ? (relay_processor_ns(*relay) - processor_before) / 1000 /
                                        (LATENCY_WARM_UP + LATENCY_ROUND_TRIPS)
                                  : -1;
    std::sort(samples.begin(), samples.end());
    co_return Latency{samples[samples.size() / 2], samples[samples.size() * 99 / 100], relay_us};
}

struct Concurrent {
    double idle_kib_per_session = -1;
    double round_trips_per_second = 0;
};

template <class Channel>
asio::awaitable<Concurrent> concurrent(asio::io_context& io, unsigned short port,
                                       std::optional<pid_t> relay) {
    Concurrent result;
    std::vector<std::unique_ptr<Channel>> channels;
    const long before = relay ? relay_resident_kib(*relay) : 0;
    for (int i = 0; i < CONCURRENT_SESSIONS; ++i) {
        channels.push_back(std::make_unique<Channel>(io));
        co_await channels.back()->open(port);
        co_await channels.back()->send(asio::buffer("E", 1));
        co_await round_trip(*channels.back());
    }
    if (relay) {
        asio::steady_timer settle(io, 300ms);
        co_await settle.async_wait(asio::use_awaitable);
        result.idle_kib_per_session =
            double(relay_resident_kib(*relay) - before) / CONCURRENT_SESSIONS;
    }

    long total = 0;
    const auto end = Clock::now() + CONCURRENT_DURATION;
    const auto start = Clock::now();
    const auto client = [&total, end](Channel& channel) -> asio::awaitable<void> {
        while (Clock::now() < end) {
            co_await round_trip(channel);
            ++total;
        }
    };
    int running = CONCURRENT_SESSIONS;
    asio::steady_timer all_done(io, asio::steady_timer::time_point::max());
    for (auto& channel : channels) {
        asio::co_spawn(io, client(*channel), [&](std::exception_ptr) {
            if (--running == 0) {
                all_done.cancel();
            }
        });
    }
    co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
    result.round_trips_per_second =
        total / std::chrono::duration<double>(Clock::now() - start).count();
    co_return result;
}

template <class Channel>
asio::awaitable<double> setup_rate(asio::io_context& io, unsigned short port) {
    int completed = 0;
    const auto end = Clock::now() + SETUP_DURATION;
    const auto start = Clock::now();
    const auto client = [&completed, &io, port, end]() -> asio::awaitable<void> {
        while (Clock::now() < end && completed < SETUP_LIMIT) {
            Channel channel(io);
            co_await channel.open(port);
            co_await channel.send(asio::buffer("Ex", 2));
            char echo;
            co_await receive_exactly(channel, &echo, 1);
            ++completed;
        }
    };
    int running = SETUP_CLIENTS;
    asio::steady_timer all_done(io, asio::steady_timer::time_point::max());
    for (int i = 0; i < SETUP_CLIENTS; ++i) {
        asio::co_spawn(io, client(), [&](std::exception_ptr) {
            if (--running == 0) {
                all_done.cancel();
            }
        });
    }
    co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return completed / std::chrono::duration<double>(Clock::now() - start).count();
}

// Every figure of one target, one sample per round in which it was measured.
struct Samples {
    std::vector<double> up, down, p50, p99, relay_us, round_trips, idle_kib, setups;
};

// Whether `name` is in the comma-separated list in the environment variable `variable`; an unset
// variable selects everything. Lets one phase or target be profiled on its own.
bool selected(const char* variable, std::string_view name) {
    const char* list = std::getenv(variable);
    if (list == nullptr) {
        return true;
    }
    for (std::string_view rest = list; !rest.empty();) {
        const auto comma = rest.find(',');
        if (rest.substr(0, comma) == name) {
            return true;
        }
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return false;
}

// Runs one phase against one target on a fresh event loop and adds its figures to `samples`.
using PhaseRunner = std::function<void(std::string_view phase, Samples& samples)>;

template <class Channel>
PhaseRunner phase_runner(unsigned short port, std::optional<pid_t> relay) {
    return [port, relay](std::string_view phase, Samples& samples) {
        asio::io_context io;
        auto run = [&io](auto task) {
            auto result = asio::co_spawn(io, std::move(task), asio::use_future);
            io.run();
            return result.get();
        };
        if (phase == "up") {
            samples.up.push_back(run(bulk_up<Channel>(io, port)));
        } else if (phase == "down") {
            samples.down.push_back(run(bulk_down<Channel>(io, port)));
        } else if (phase == "latency") {
            const auto figures = run(latency<Channel>(io, port, relay));
            samples.p50.push_back(figures.p50_us);
            samples.p99.push_back(figures.p99_us);
            if (figures.relay_us >= 0) {
                samples.relay_us.push_back(figures.relay_us);
            }
        } else if (phase == "concurrent") {
            const auto figures = run(concurrent<Channel>(io, port, relay));
            samples.round_trips.push_back(figures.round_trips_per_second);
            // Only a relay's first sessions show what a session costs: later ones reuse what the
            // first left free.
            if (figures.idle_kib_per_session >= 0 && samples.idle_kib.empty()) {
                samples.idle_kib.push_back(figures.idle_kib_per_session);
            }
        } else if (phase == "setup") {
            samples.setups.push_back(run(setup_rate<Channel>(io, port)));
        }
    };
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    const auto middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// ---- The relays under test. ----

// The processor the relays are started on, when RELAY_BENCH_PLACEMENT sets one.
std::optional<int> relay_processor;

void pin_to(int cpu) {
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    CPU_SET(cpu, &chosen);
    if (::sched_setaffinity(0, sizeof chosen, &chosen) != 0) {
        std::perror("relay_bench: sched_setaffinity");
        std::exit(1);
    }
}

// Applies RELAY_BENCH_PLACEMENT: pins this process (and so the threads and relays it starts later)
// and chooses the relays' processor. Called before any thread starts.
const char* place_processes() {
    const char* text = std::getenv("RELAY_BENCH_PLACEMENT");
    const std::string_view placement = text != nullptr ? text : "free";
    if (placement == "free") {
        return "free (the scheduler's)";
    }
    if (placement != "one" && placement != "split") {
        std::fprintf(
            stderr, "relay_bench: RELAY_BENCH_PLACEMENT is free, one or split, not \"%s\"\n", text);
        std::exit(2);
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        std::perror("relay_bench: sched_getaffinity");
        std::exit(1);
    }
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            cpus.push_back(cpu);
        }
    }
    if (placement == "split") {
        if (cpus.size() < 2) {
            std::fprintf(stderr, "relay_bench: the split placement needs two processors\n");
            std::exit(2);
        }
        relay_processor = cpus[1];
    }
    pin_to(cpus[0]);
    return relay_processor ? "split (benchmark on one processor, relays on another)"
                           : "one (benchmark and relays on one processor)";
}

// Starts a relay with `changes` to our environment (a value sets a variable, nothing removes it) in
// a process group of its own, so that stop() ends its children too (websockify serves each
// connection in a child process), and waits until it listens on `port`.
pid_t start(const std::vector<std::string>& command,
            const std::map<std::string, std::optional<std::string>>& changes, unsigned short port) {
    pid_t pid = -1;
    try {
        auto placed = command;
        if (relay_processor) {
            placed.insert(placed.begin(), {"taskset", "-c", std::to_string(*relay_processor)});
        }
        pid = velmo::testing::spawn_program(placed,
                                            {.environment = changes, .own_process_group = true});
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "relay_bench: %s\n", failure.what());
        std::exit(1);
    }
    const auto deadline = Clock::now() + START_TIMEOUT;
    while (!velmo::testing::port_open(port)) {
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "relay_bench: %s does not listen on %u\n", command[0].c_str(),
                         port);
            std::exit(1);
        }
        std::this_thread::sleep_for(20ms);
    }
    return pid;
}

// Ends the relay and everything it started, so that nothing of it is left to take processor time
// from the next one measured.
void stop(pid_t pid) {
    ::kill(-pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    const auto deadline = Clock::now() + 2s;
    while (::kill(-pid, 0) == 0 && Clock::now() < deadline) {
        // Children left behind, or not yet reaped by the namespace's first process.
        while (::waitpid(-pid, nullptr, WNOHANG) > 0) {
        }
        std::this_thread::sleep_for(20ms);
    }
    ::kill(-pid, SIGKILL);
}

enum class Better { higher, lower };

// One figure for every target, then velmo's ratio to direct, to socat and to the better of the two
// WebSocket peers.
void print_row(const char* name, const char* unit, double direct, double socat, double websockify,
               double node_websockify, double velmo, int precision, Better better) {
    auto cell = [precision](double value) {
        char text[32];
        if (value < 0) {
            std::snprintf(text, sizeof text, "%12s", "n/a");
        } else {
            std::snprintf(text, sizeof text, "%12.*f", precision, value);
        }
        return std::string(text);
    };
    auto ratio = [](double a, double b) {
        char text[32];
        if (a <= 0 || b <= 0) {
            std::snprintf(text, sizeof text, "%10s", "n/a");
        } else {
            std::snprintf(text, sizeof text, "%9.2fx", a / b);
        }
        return std::string(text);
    };
    double best_peer = -1;
    for (const double peer : {websockify, node_websockify}) {
        if (peer > 0 &&
            (best_peer <= 0 || (better == Better::higher ? peer > best_peer : peer < best_peer))) {
            best_peer = peer;
        }
    }
    std::printf("%-34s %-8s%s%s%s%s%s %s %s %s\n", name, unit, cell(direct).c_str(),
                cell(socat).c_str(), cell(websockify).c_str(), cell(node_websockify).c_str(),
                cell(velmo).c_str(), ratio(velmo, direct).c_str(), ratio(velmo, socat).c_str(),
                ratio(velmo, best_peer).c_str());
}

// The per-round figures behind a median, for the rows that velmo's goals are set on.
void print_rounds(const char* name, const std::vector<double>& values, const char* format) {
    if (values.empty()) {
        return;
    }
    std::printf("  %-44s", name);
    for (const double value : values) {
        std::printf(format, value);
    }
    std::printf("   median ");
    std::printf(format, median(values));
    std::printf("\n");
}

// Pairs each of velmo's rounds with the same round of `other`, as `combine` does.
std::vector<double> per_round(const std::vector<double>& ours, const std::vector<double>& other,
                              double (*combine)(double, double)) {
    std::vector<double> result;
    for (std::size_t i = 0; i < std::min(ours.size(), other.size()); ++i) {
        result.push_back(combine(ours[i], other[i]));
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string velmo_binary = argc > 1 ? argv[1] : VELMO_BINARY;
    ::signal(SIGPIPE, SIG_IGN);
    const char* placement_name = place_processes();
    start_stand_in(STAND_IN_PORT);

    const auto home = fs::temp_directory_path() / ("relay-bench-" + std::to_string(::getpid()));
    fs::create_directories(home);
    const char* rounds_text = std::getenv("RELAY_BENCH_ROUNDS");
    const int rounds =
        rounds_text != nullptr ? std::max(1, std::atoi(rounds_text)) : DEFAULT_ROUNDS;

    std::printf(
        "relay benchmark over loopback: %zu MiB each way, %d round trips of %zu bytes, %d "
        "sessions; medians of %d interleaved rounds; placement %s\n",
        BULK_BYTES / MiB, LATENCY_ROUND_TRIPS, SMALL_MESSAGE, CONCURRENT_SESSIONS, rounds,
        placement_name);
    std::fflush(stdout);

    Samples direct, socat, peer, node_peer, ours;

    // Debian's websockify is measured in one round of its own: it serves each session in a process
    // of its own, which it leaves to end after the session, and moves bulk uploads at a few dozen
    // MB/s, so that one round of it takes longer than all rounds of the others.
    if (selected("RELAY_BENCH_TARGETS", "websockify")) {
        const pid_t websockify =
            start({"websockify", "127.0.0.1:" + std::to_string(WEBSOCKIFY_PORT),
                   "127.0.0.1:" + std::to_string(STAND_IN_PORT)},
                  {}, WEBSOCKIFY_PORT);
        const auto run = phase_runner<WebSocketChannel>(WEBSOCKIFY_PORT, websockify);
        for (const char* phase : PHASES) {
            if (selected("RELAY_BENCH_PHASES", phase)) {
                std::fprintf(stderr, ".");
                run(phase, peer);
            }
        }
        stop(websockify);
        std::fprintf(stderr, " websockify done\n");
    }

    // The others take turns phase by phase, round after round, so that a drift in the machine's
    // speed (a shared virtual machine's speed moves by tens of percent within minutes) falls on all
    // of them alike. Each stays up throughout; an idle relay takes no processor time.
    struct Target {
        const char* name;
        PhaseRunner run;
        Samples* samples;
        pid_t relay = -1;
        // Bulk transfers through it take seconds: measured in the first round only.
        bool slow_bulk = false;
    };
    std::vector<Target> targets;
    if (selected("RELAY_BENCH_TARGETS", "direct")) {
        targets.push_back(
            {"direct", phase_runner<RawChannel>(STAND_IN_PORT, std::nullopt), &direct});
    }
    if (selected("RELAY_BENCH_TARGETS", "socat")) {
        // A process per connection, like Debian's websockify; no delay on either side, like the
        // others.
        const pid_t socat_relay =
            start({"socat", "-b", SOCAT_BLOCK_SIZE,
                   "TCP-LISTEN:" + std::to_string(SOCAT_PORT) +
                       ",bind=127.0.0.1,reuseaddr,fork,backlog=1024,nodelay",
                   "TCP:127.0.0.1:" + std::to_string(STAND_IN_PORT) + ",nodelay"},
                  {}, SOCAT_PORT);
        targets.push_back(
            {"socat", phase_runner<RawChannel>(SOCAT_PORT, socat_relay), &socat, socat_relay});
    }
    const char* node_websockify_script = std::getenv("RELAY_BENCH_NODE_WEBSOCKIFY");
    if (node_websockify_script != nullptr && *node_websockify_script != '\0' &&
        selected("RELAY_BENCH_TARGETS", "node-websockify")) {
        // Its deprecation warnings and per-connection log lines go to the null device.
        const pid_t node_websockify = start(
            {"node", node_websockify_script, "127.0.0.1:" + std::to_string(NODE_WEBSOCKIFY_PORT),
             "127.0.0.1:" + std::to_string(STAND_IN_PORT)},
            {}, NODE_WEBSOCKIFY_PORT);
        // It refuses clients that ask for no subprotocol.
        auto run = phase_runner<WebSocketChannel>(NODE_WEBSOCKIFY_PORT, node_websockify);
        targets.push_back({"node websockify",
                           [run](std::string_view phase, Samples& samples) {
                               requested_subprotocol = "binary";
                               run(phase, samples);
                               requested_subprotocol = nullptr;
                           },
                           &node_peer, node_websockify, true});
    }
    // Headless, quiet and with nothing to open: no display or session bus, a private home,
    // "--auto-run".
    if (selected("RELAY_BENCH_TARGETS", "velmo")) {
        const pid_t velmo = start({velmo_binary, "--auto-run"},
                                  {{"DISPLAY", std::nullopt},
                                   {"WAYLAND_DISPLAY", std::nullopt},
                                   {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                   {"HOME", home.string()},
                                   {"XDG_CONFIG_HOME", (home / "config").string()},
                                   {"XDG_RUNTIME_DIR", home.string()},
                                   {"VELMO_WEB_APP_ORIGIN", "http://127.0.0.1:9"}},
                                  VELMO_PORT);
        targets.push_back(
            {"velmo", phase_runner<WebSocketChannel>(VELMO_PORT, velmo), &ours, velmo});
    }
    for (int round = 0; round < rounds; ++round) {
        for (const char* phase : PHASES) {
            if (!selected("RELAY_BENCH_PHASES", phase)) {
                continue;
            }
            const bool bulk = std::string_view(phase) == "up" || std::string_view(phase) == "down";
            for (auto& target : targets) {
                if (bulk && target.slow_bulk && round > 0) {
                    continue;
                }
                // What the previous measurement left to close is closed before the next begins.
                std::this_thread::sleep_for(SETTLE);
                std::fprintf(stderr, ".");
                target.run(phase, *target.samples);
            }
        }
        std::fprintf(stderr, " round %d done\n", round + 1);
    }
    for (const auto& target : targets) {
        if (target.relay > 0) {
            stop(target.relay);
        }
    }
    fs::remove_all(home);

    std::printf("\n%-34s %-8s%12s%12s%12s%12s%12s %10s %10s %10s\n", "", "", "direct", "socat",
                "websockify", "node wsfy", "velmo", "vs direct", "vs socat", "vs best peer");
    constexpr double GB = 1e-9;
    const auto table_row = [&](const char* name, const char* unit,
                               std::vector<double> Samples::*figure, int precision, Better better,
                               double scale = 1) {
        // Each target's median over its rounds.
        const auto cell = [&](const Samples& samples) {
            const double value = median(samples.*figure);
            return value < 0 ? value : value * scale;
        };
        print_row(name, unit, cell(direct), cell(socat), cell(peer), cell(node_peer), cell(ours),
                  precision, better);
    };
    table_row("bulk throughput page to ADB", "GB/s", &Samples::up, 2, Better::higher, GB);
    table_row("bulk throughput ADB to page", "GB/s", &Samples::down, 2, Better::higher, GB);
    table_row("round trip p50", "us", &Samples::p50, 1, Better::lower);
    table_row("round trip p99", "us", &Samples::p99, 1, Better::lower);
    table_row("relay processor time/round trip", "us", &Samples::relay_us, 1, Better::lower);
    table_row("round trips/s, 200 sessions", "1/s", &Samples::round_trips, 0, Better::higher);
    table_row("session set-ups/s", "1/s", &Samples::setups, 0, Better::higher);
    table_row("resident memory per idle session", "KiB", &Samples::idle_kib, 1, Better::lower);

    // Round by round, velmo against the targets measured next to it in the same round.
    std::printf("\nvelmo, round by round:\n");
    const auto ratio = [](double a, double b) { return a / b; };
    const auto difference = [](double a, double b) { return a - b; };
    print_rounds("page to ADB, x direct", per_round(ours.up, direct.up, ratio), " %6.2f");
    print_rounds("ADB to page, x direct", per_round(ours.down, direct.down, ratio), " %6.2f");
    print_rounds("page to ADB, x socat", per_round(ours.up, socat.up, ratio), " %6.2f");
    print_rounds("ADB to page, x socat", per_round(ours.down, socat.down, ratio), " %6.2f");
    const auto velmo_added = per_round(ours.p50, direct.p50, difference);
    const auto socat_added = per_round(socat.p50, direct.p50, difference);
    print_rounds("round trip p50, us more than direct", velmo_added, " %6.1f");
    print_rounds("  socat's, us more than direct", socat_added, " %6.1f");
    print_rounds("processor time per round trip, us", ours.relay_us, " %6.1f");
    print_rounds("  socat's, us", socat.relay_us, " %6.1f");
    // The best peer of a round: the Node.js websockify of that round or Debian's (one round).
    std::vector<double> best_peer = node_peer.round_trips;
    for (auto& value : best_peer) {
        value = std::max(value, median(peer.round_trips));
    }
    if (best_peer.empty() && !peer.round_trips.empty()) {
        best_peer.assign(ours.round_trips.size(), median(peer.round_trips));
    }
    print_rounds("round trips, 200 sessions, x best peer",
                 per_round(ours.round_trips, best_peer, ratio), " %6.2f");
    print_rounds("session set-ups/s", ours.setups, " %6.0f");

    // The latency target: what velmo adds to a direct round trip is to be no more than what a plain
    // TCP relay adds, both as medians over the rounds.
    const double velmo_p50_added = median(velmo_added);
    const double socat_p50_added = median(socat_added);
    if (velmo_p50_added >= 0 || socat_p50_added >= 0) {
        std::printf(
            "\nround trip p50 added over direct (median of rounds): velmo %.1f us, socat %.1f us, "
            "velmo/socat %.2f\n",
            velmo_p50_added, socat_p50_added,
            socat_p50_added > 0 ? velmo_p50_added / socat_p50_added : -1.0);
    }
    const double velmo_processor = median(ours.relay_us);
    const double socat_processor = median(socat.relay_us);
    if (velmo_processor >= 0 && socat_processor > 0) {
        std::printf(
            "relay processor time per round trip (median of rounds): velmo %.1f us, socat %.1f us, "
            "velmo/socat %.2f\n",
            velmo_processor, socat_processor, velmo_processor / socat_processor);
    }
    return 0;
}
