// A seeded run of mutated traffic against the built program, over real sockets: HTTP/1.1 requests,
// WebSocket frames after a valid handshake (to a stand-in ADB server that drains them), and HTTP/2
// frames after the preface, each made from valid traffic and then changed (bits flipped, cut short,
// spliced with other traffic, length fields rewritten, pieces repeated), sent whole or in pieces,
// the client leaving part-way or resetting now and then. After each batch the program must still
// run and answer a fresh ping; at the end its descriptors must be back at their baseline.
//
// The seed differs from run to run, so that every run tries inputs no run tried before; it is
// printed, and VELMO_BLACKBOX_SEED=<seed> runs the same cases again. VELMO_BLACKBOX_CASE=<number>
// runs that one case of the seed alone, which is where reducing a failure starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include "peers.h"
#include "support/relay_peers.h"
#include "support/velmo_process.h"

namespace velmo::testing {
namespace {

constexpr unsigned short ORIGIN_PORT = 18092;
// About 4000 cases: some 30 to 60 seconds on a small machine, most of it spent waiting for answers.
constexpr std::size_t BATCHES = 100;
constexpr std::size_t CASES_PER_BATCH = 40;
// How long a case that sent everything reads the program's answers before it leaves.
constexpr auto ANSWER_WAIT = 30ms;
// Repeated pieces stop growing a case at this size.
constexpr std::size_t CASE_SIZE_LIMIT = 256 * 1024;
// The proxy keeps the engines it made for later requests; more than any case keeps busy at once
// are made before the baseline.
constexpr int CONCURRENT_PROXIED_WARM_UP = 8;
// Connections of the last cases are released within milliseconds; a relay whose ADB side the
// stand-in drains ends as soon as that side closes.
constexpr auto RELEASE_TIME = 3s;

using Random = std::mt19937_64;

enum class Kind { http1, websocket, http2 };
enum class Ending { read_then_close, reset_at_once, leave_part_way, half_close };

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::http1:
            return "http1";
        case Kind::websocket:
            return "websocket";
        case Kind::http2:
            return "http2";
    }
    return "";
}

const char* ending_name(Ending ending) {
    switch (ending) {
        case Ending::read_then_close:
            return "read then close";
        case Ending::reset_at_once:
            return "reset at once";
        case Ending::leave_part_way:
            return "leave part-way";
        case Ending::half_close:
            return "half-close";
    }
    return "";
}

std::size_t pick(Random& random, std::size_t below) {
    return below == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, below - 1)(random);
}

bool chance(Random& random, double p) {
    return std::bernoulli_distribution(p)(random);
}

// Valid traffic of one kind: what is sent unchanged first (the handshake or the preface), then
// messages or frames, which the mutations change.
struct Traffic {
    Kind kind = Kind::http1;
    std::string opening;
    std::vector<std::string> pieces;
};

// Numbers that parsers and length fields meet at their edges.
constexpr std::uint64_t EDGE_NUMBERS[] = {0,           1,        2,          7,          125,
                                          126,         127,      65535,      65536,      16383,
                                          16384,       16385,    0x7fffffff, 0x80000000, 0xffffffff,
                                          0x100000000, 0xffffff, 1ULL << 62, ~0ULL};

std::uint64_t edge_number(Random& random) {
    return EDGE_NUMBERS[pick(random, std::size(EDGE_NUMBERS))];
}

std::string http1_request(Random& random) {
    const std::string requests[] = {
        "GET /bridge/ping HTTP/1.1\r\nHost: 127.0.0.1:15037\r\nOrigin: "
        "http://localhost:3002\r\n\r\n",
        "OPTIONS /bridge/ping HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost:3002\r\n"
        "Access-Control-Request-Method: GET\r\n\r\n",
        "HEAD /bridge/ping HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /bridge/ping HTTP/1.0\r\n\r\n",
        "GET /app/index.html?x=1 HTTP/1.1\r\nHost: x\r\nAccept: */*\r\nCookie: a=b; c=d\r\n\r\n",
        "POST /api/items HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 12\r\n\r\n{\"name\":\"a\"}",
        "PUT /api/blob HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
        "POST /api/upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"
        "body",
        "DELETE /api/items/7 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "GET /bridge HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
    };
    return requests[pick(random, std::size(requests))];
}

std::string websocket_message(Random& random) {
    const auto sizes = std::array<std::size_t, 5>{0, 5, 125, 300, 70000};
    const auto payload = pattern_bytes(sizes[pick(random, sizes.size())], random());
    switch (pick(random, 7)) {
        case 0:
            return websocket_frame(0x82, payload);
        case 1:
            return websocket_frame(0x81, "some text");
        case 2:
            return websocket_frame(0x89, "ping");
        case 3:
            return websocket_frame(0x8a, "pong");
        case 4:
            return websocket_frame(0x88, std::string("\x03\xe8", 2) + "bye");
        case 5:
            // A message in two fragments.
            return websocket_frame(0x02, payload.substr(0, payload.size() / 2)) +
                   websocket_frame(0x80, payload.substr(payload.size() / 2));
        default:
            return websocket_frame(0x82, "000chost:version");
    }
}

std::string be32(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string http2_frame(Random& random, std::uint32_t& next_stream) {
    using namespace h2;
    const std::uint32_t stream = next_stream;
    switch (pick(random, 11)) {
        case 0:
            next_stream += 2;
            return request(stream, "GET", "/bridge/ping", true);
        case 1:
            next_stream += 2;
            return request(stream, "GET", "/app/page?q=1", true);
        case 2:
            // A request with a body in two DATA frames, the second one padded.
            next_stream += 2;
            return request(stream, "POST", "/api/items", false) +
                   frame(DATA, 0, stream, "{\"a\":") +
                   frame(DATA, END_STREAM | PADDED, stream,
                         std::string("\x03", 1) + "1}" + std::string(3, '\0'));
        case 3: {
            // A header block split over HEADERS and CONTINUATION.
            next_stream += 2;
            const auto block = header_block({{":method", "GET"},
                                             {":scheme", "http"},
                                             {":path", "/bridge/ping"},
                                             {":authority", "x"}});
            return frame(HEADERS, END_STREAM, stream, block.substr(0, 10)) +
                   frame(CONTINUATION, END_HEADERS, stream, block.substr(10));
        }
        case 4:
            // SETTINGS_INITIAL_WINDOW_SIZE and SETTINGS_MAX_FRAME_SIZE.
            return frame(SETTINGS, 0, 0,
                         std::string("\x00\x04", 2) + be32(65535) + std::string("\x00\x05", 2) +
                             be32(16384));
        case 5:
            return frame(SETTINGS, ACK, 0, "");
        case 6:
            return frame(WINDOW_UPDATE, 0, pick(random, 2) == 0 ? 0 : stream - 2, be32(1 << 20));
        case 7:
            return frame(PING, 0, 0, "12345678");
        case 8:
            return frame(PRIORITY, 0, stream, be32(0) + "\x10");
        case 9:
            return frame(RST_STREAM, 0, stream > 2 ? stream - 2 : 1, be32(8));
        default:
            return frame(GOAWAY, 0, 0, be32(0) + be32(0));
    }
}

Traffic valid_traffic(Random& random) {
    Traffic traffic;
    traffic.kind = static_cast<Kind>(pick(random, 3));
    const auto count = 1 + pick(random, traffic.kind == Kind::http1 ? 3 : 6);
    std::uint32_t next_stream = 1;
    if (traffic.kind == Kind::websocket) {
        traffic.opening = websocket_handshake();
    } else if (traffic.kind == Kind::http2) {
        traffic.opening = h2::client_start();
    }
    for (std::size_t i = 0; i < count; ++i) {
        switch (traffic.kind) {
            case Kind::http1:
                traffic.pieces.push_back(http1_request(random));
                break;
            case Kind::websocket:
                traffic.pieces.push_back(websocket_message(random));
                break;
            case Kind::http2:
                traffic.pieces.push_back(http2_frame(random, next_stream));
                break;
        }
    }
    return traffic;
}

// Rewrites the length field of one piece: a Content-Length or chunk size, a WebSocket payload
// length, or an HTTP/2 frame length.
std::string change_length(Random& random, Kind kind, std::string piece) {
    const auto number = edge_number(random);
    switch (kind) {
        case Kind::http1: {
            const std::string texts[] = {std::to_string(number), "-1", "0x10", "1 2", "",
                                         std::string(30, '9')};
            const auto text = texts[pick(random, std::size(texts))];
            if (const auto at = piece.find("Content-Length: "); at != std::string::npos) {
                const auto end = piece.find("\r\n", at);
                piece.replace(at + 16, end - at - 16, text);
            } else if (const auto body = piece.find("\r\n\r\n");
                       body != std::string::npos && piece.size() > body + 4) {
                const auto end = piece.find("\r\n", body + 4);
                std::ostringstream hex;
                hex << std::hex << number;
                piece.replace(body + 4, end - body - 4, pick(random, 2) == 0 ? hex.str() : text);
            } else {
                piece.insert(piece.find("\r\n") + 2, "Content-Length: " + text + "\r\n");
            }
            return piece;
        }
        case Kind::websocket: {
            if (piece.size() < 2) {
                return piece;
            }
            const auto mode = pick(random, 3);
            if (mode == 0) {
                piece[1] = static_cast<char>((piece[1] & 0x80) | (number & 0x7f));
            } else {
                // The extended length of 16 or 64 bits, whatever the piece had.
                piece[1] = static_cast<char>((piece[1] & 0x80) | (mode == 1 ? 126 : 127));
                const int bytes = mode == 1 ? 2 : 8;
                std::string field;
                for (int i = bytes - 1; i >= 0; --i) {
                    field += static_cast<char>(number >> (8 * i));
                }
                piece.insert(2, field);
            }
            return piece;
        }
        case Kind::http2:
            if (piece.size() >= 3) {
                piece[0] = static_cast<char>(number >> 16);
                piece[1] = static_cast<char>(number >> 8);
                piece[2] = static_cast<char>(number);
            }
            return piece;
    }
    return piece;
}

// One case: the traffic, what was done to it, and how the client ends.
struct Case {
    Kind kind = Kind::http1;
    std::string opening;
    std::string bytes;
    std::vector<std::string> changes;
    Ending ending = Ending::read_then_close;
    Departure departure = Departure::fin;
    // Where the client stops sending when it leaves part-way.
    std::size_t stop_at = 0;
    // How many writes the bytes are sent in.
    std::size_t writes = 1;

    std::string describe() const {
        std::string text = std::string(kind_name(kind)) + ", " + std::to_string(bytes.size()) +
                           " bytes, " + ending_name(ending) + " (" + departure_name(departure) +
                           ")";
        if (ending == Ending::leave_part_way) {
            text += " after " + std::to_string(stop_at) + " bytes";
        }
        text += ", in " + std::to_string(writes) + " writes; changes:";
        for (const auto& change : changes) {
            text += " " + change;
        }
        return text;
    }
};

Case make_case(std::uint64_t seed, std::size_t number) {
    // Each case has a generator of its own, so that a case can be run alone.
    std::seed_seq sequence{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                           static_cast<std::uint32_t>(number)};
    Random random(sequence);
    auto traffic = valid_traffic(random);
    Case c{.kind = traffic.kind, .opening = traffic.opening};

    if (chance(random, 0.3)) {
        const auto which = pick(random, traffic.pieces.size());
        traffic.pieces[which] = change_length(random, traffic.kind, traffic.pieces[which]);
        c.changes.push_back("length of piece " + std::to_string(which));
    }
    for (const auto& piece : traffic.pieces) {
        c.bytes += piece;
    }
    const auto mutations = pick(random, 4);
    for (std::size_t m = 0; m < mutations && !c.bytes.empty(); ++m) {
        auto& bytes = c.bytes;
        const auto at = pick(random, bytes.size());
        switch (pick(random, 6)) {
            case 0: {
                const auto flips = 1 + pick(random, 8);
                for (std::size_t i = 0; i < flips; ++i) {
                    bytes[pick(random, bytes.size())] ^= static_cast<char>(1 << pick(random, 8));
                }
                c.changes.push_back(std::to_string(flips) + " bits flipped");
                break;
            }
            case 1:
                bytes.resize(at);
                c.changes.push_back("cut at " + std::to_string(at));
                break;
            case 2: {
                // Another valid traffic of the same kind takes over from a random point.
                Traffic other;
                do {
                    other = valid_traffic(random);
                } while (other.kind != c.kind);
                std::string tail;
                for (const auto& piece : other.pieces) {
                    tail += piece;
                }
                const auto from = pick(random, tail.size());
                bytes = bytes.substr(0, at) + tail.substr(from);
                c.changes.push_back("spliced at " + std::to_string(at));
                break;
            }
            case 3: {
                const auto size = 1 + pick(random, std::min<std::size_t>(bytes.size() - at, 4096));
                const auto times = 2 + pick(random, 63);
                const auto piece = bytes.substr(at, size);
                std::string repeated;
                for (std::size_t i = 0; i < times && repeated.size() < CASE_SIZE_LIMIT; ++i) {
                    repeated += piece;
                }
                bytes.insert(at, repeated);
                c.changes.push_back(std::to_string(size) + " bytes repeated " +
                                    std::to_string(times) + " times at " + std::to_string(at));
                break;
            }
            case 4: {
                const std::string tokens[] = {"\r\n", std::string(1, '\0'), ":",   "\xff",
                                              " ",    "\r\n\r\n",           "%00", "\x80"};
                bytes.insert(at, tokens[pick(random, std::size(tokens))]);
                c.changes.push_back("token inserted at " + std::to_string(at));
                break;
            }
            default: {
                const auto size = 1 + pick(random, std::min<std::size_t>(bytes.size() - at, 64));
                bytes.erase(at, size);
                c.changes.push_back(std::to_string(size) + " bytes erased at " +
                                    std::to_string(at));
                break;
            }
        }
    }
    if (c.bytes.size() > CASE_SIZE_LIMIT) {
        c.bytes.resize(CASE_SIZE_LIMIT);
    }
    c.ending = static_cast<Ending>(pick(random, 4));
    c.departure = chance(random, 0.5) ? Departure::fin : Departure::rst;
    c.stop_at = pick(random, c.bytes.size() + 1);
    c.writes = 1 + pick(random, 4);
    return c;
}

// Sends `bytes` in `writes` pieces, a moment apart, so that the program reads them in pieces too.
bool send_in_pieces(Client& client, std::string_view bytes, std::size_t writes) {
    const auto piece = std::max<std::size_t>(1, bytes.size() / writes);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if (!client.send(bytes.substr(at, piece))) {
            return false;
        }
        if (at + piece < bytes.size()) {
            std::this_thread::sleep_for(1ms);
        }
    }
    return true;
}

void run_case(const Case& c) {
    Client client;
    if (!client.connected()) {
        return;
    }
    if (!c.opening.empty()) {
        if (!client.send(c.opening)) {
            return;
        }
        if (c.kind == Kind::websocket) {
            // The frames follow the server's answer, as a page's do.
            read_until_head_end(client, 2s);
        }
    }
    switch (c.ending) {
        case Ending::leave_part_way:
            send_in_pieces(client, std::string_view(c.bytes).substr(0, c.stop_at), c.writes);
            break;
        case Ending::reset_at_once:
            send_in_pieces(client, c.bytes, c.writes);
            break;
        case Ending::read_then_close:
            if (send_in_pieces(client, c.bytes, c.writes)) {
                client.closed_by_peer(ANSWER_WAIT);
            }
            break;
        case Ending::half_close:
            if (send_in_pieces(client, c.bytes, c.writes)) {
                client.shutdown_send();
                client.closed_by_peer(ANSWER_WAIT);
            }
            break;
    }
    client.leave(c.ending == Ending::reset_at_once ? Departure::rst : c.departure);
}

std::uint64_t chosen_seed() {
    if (const char* text = std::getenv("VELMO_BLACKBOX_SEED")) {
        return std::stoull(text);
    }
    return (std::uint64_t{std::random_device{}()} << 32) | std::random_device{}();
}

TEST(BlackBoxFuzz, MutatedTrafficNeitherKillsNorHangsNorLeaks) {
    const auto seed = chosen_seed();
    std::printf("black-box fuzz: seed %llu (VELMO_BLACKBOX_SEED=%llu runs these cases again)\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    SCOPED_TRACE("VELMO_BLACKBOX_SEED=" + std::to_string(seed));

    const Origin origin(counted_origin(ORIGIN_PORT));
    ASSERT_TRUE(origin.ready());
    DrainingAdbServer adb;
    VelmoProcess velmo{{.arguments = {"--auto-run"},
                        .environment = {{"VELMO_WEB_APP_ORIGIN", origin.http_url()}}}};
    ASSERT_TRUE(velmo.wait_for_port()) << velmo.standard_error();

    ASSERT_TRUE(warm_up(CONCURRENT_PROXIED_WARM_UP));
    ASSERT_TRUE(eventually([&] { return adb.accepted() >= 1; }));
    std::this_thread::sleep_for(500ms);
    const auto baseline = open_resources(velmo.pid());
    const auto baseline_table = descriptor_table(velmo.pid());

    std::optional<std::size_t> only;
    if (const char* text = std::getenv("VELMO_BLACKBOX_CASE")) {
        only = std::stoull(text);
    }
    std::map<std::string, std::size_t> tally;
    std::size_t run = 0;
    for (std::size_t batch = 0; batch < BATCHES; ++batch) {
        std::vector<std::string> described;
        for (std::size_t i = 0; i < CASES_PER_BATCH; ++i) {
            const auto number = batch * CASES_PER_BATCH + i;
            if (only && number != *only) {
                continue;
            }
            const auto c = make_case(seed, number);
            described.push_back("case " + std::to_string(number) + ": " + c.describe());
            ++tally[kind_name(c.kind)];
            run_case(c);
            ++run;
        }
        if (described.empty()) {
            continue;
        }
        std::string cases;
        for (const auto& line : described) {
            cases += line + "\n";
        }
        ASSERT_TRUE(velmo.running()) << "the program ended during these cases:\n"
                                     << cases << velmo.standard_error();
        ASSERT_TRUE(ping_answered()) << "no ping answered after these cases:\n" << cases;
    }

    const bool released =
        eventually([&] { return open_resources(velmo.pid()) <= baseline; }, RELEASE_TIME);
    std::printf(
        "black-box fuzz: %zu cases (%zu http1, %zu websocket, %zu http2); descriptors %zu "
        "at the start, %zu at the end\n",
        run, tally["http1"], tally["websocket"], tally["http2"], baseline,
        open_resources(velmo.pid()));
    EXPECT_TRUE(released) << "baseline:\n"
                          << baseline_table << "now:\n"
                          << descriptor_table(velmo.pid());
    EXPECT_TRUE(velmo.running());
}

}  // namespace
}  // namespace velmo::testing
