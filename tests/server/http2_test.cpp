// The local server spoken to in HTTP/2 without TLS: real clients (curl, nghttp, h2load) for the
// routes and the proxy, and hand-written frames where a test needs a misbehaving client (resets,
// drops, malformed frames).
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "refusal_cases.h"
#include "server/http2_session.h"
#include "support/accepting_listener.h"
#include "support/command.h"
#include "support/curl.h"
#include "support/http_client.h"
#include "support/recording_origin.h"
#include "support/velmo_process.h"

namespace velmo::testing {
namespace {

const std::string BRIDGE = "http://127.0.0.1:15037";

// What a command wrote on standard output and standard error.
std::string run(const std::string& command) {
    return run_command(command).output;
}

// Hand-written HTTP/2 frames, for clients that misbehave.

constexpr std::uint8_t DATA = 0x0, HEADERS = 0x1, RST_STREAM = 0x3, SETTINGS = 0x4, PING = 0x6,
                       GOAWAY = 0x7, WINDOW_UPDATE = 0x8, CONTINUATION = 0x9;
constexpr std::uint8_t END_STREAM = 0x1, END_HEADERS = 0x4;
constexpr std::uint32_t PROTOCOL_ERROR = 0x1, INTERNAL_ERROR = 0x2, REFUSED_STREAM = 0x7,
                        CANCEL = 0x8, COMPRESSION_ERROR = 0x9, ENHANCE_YOUR_CALM = 0xb;
// The frame size every HTTP/2 peer accepts.
constexpr std::size_t MAX_FRAME_PAYLOAD = 16384;

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
    return http2_frame(type, flags, stream, payload);
}

using FieldList = std::vector<std::pair<std::string, std::string>>;

// A string's length as HPACK writes it: a 7-bit prefix, continued in 7-bit groups (RFC 7541 5.1).
std::string hpack_length(std::size_t length) {
    std::string bytes;
    if (length < 127) {
        return std::string(1, static_cast<char>(length));
    }
    bytes += '\x7f';
    for (length -= 127; length >= 128; length >>= 7) {
        bytes += static_cast<char>(0x80 | (length & 0x7f));
    }
    return bytes + static_cast<char>(length);
}

// A header block of literal fields without indexing or Huffman coding.
std::string header_block(const FieldList& fields) {
    std::string block;
    for (const auto& [name, value] : fields) {
        block += '\0';
        block += hpack_length(name.size()) + name;
        block += hpack_length(value.size()) + value;
    }
    return block;
}

// The size of a header list as RFC 9113 counts it against SETTINGS_MAX_HEADER_LIST_SIZE.
std::size_t header_list_size(const FieldList& fields) {
    std::size_t size = 0;
    for (const auto& [name, value] : fields) {
        size += name.size() + value.size() + 32;
    }
    return size;
}

// A header block in a HEADERS frame and as many CONTINUATION frames as it needs.
std::string header_frames(std::uint32_t stream, std::string_view block, bool end_stream) {
    std::string frames;
    for (std::size_t at = 0; at == 0 || at < block.size(); at += MAX_FRAME_PAYLOAD) {
        const auto piece = block.substr(at, MAX_FRAME_PAYLOAD);
        const std::uint8_t last = at + MAX_FRAME_PAYLOAD >= block.size() ? END_HEADERS : 0;
        frames += at == 0 ? frame(HEADERS, last | (end_stream ? END_STREAM : 0), stream, piece)
                          : frame(CONTINUATION, last, stream, piece);
    }
    return frames;
}

FieldList request_fields(const std::string& method, const std::string& path) {
    return {{":method", method}, {":scheme", "http"}, {":path", path}, {":authority", "x"}};
}

std::string request(std::uint32_t stream, const std::string& method, const std::string& path,
                    bool with_body) {
    return header_frames(stream, header_block(request_fields(method, path)), !with_body);
}

const std::string CLIENT_START = std::string(HTTP2_PREFACE) + frame(SETTINGS, 0, 0, "");

struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
};

// Reads the server's frames from a raw connection.
class FrameReader {
  public:
    explicit FrameReader(RawConnection& connection) : connection_(connection) {}

    // The next frame that satisfies `wanted`, skipping others, or nothing when none came in time.
    template <class Wanted>
    std::optional<Frame> until(Wanted wanted, std::chrono::milliseconds timeout = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            while (auto next = parse()) {
                if (wanted(*next)) {
                    return next;
                }
            }
            const auto now = std::chrono::steady_clock::now();
            if (now > deadline) {
                return std::nullopt;
            }
            const auto more = connection_.read_some(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
            if (more.empty()) {
                return std::nullopt;
            }
            buffer_ += more;
        }
    }

  private:
    std::optional<Frame> parse() {
        if (buffer_.size() < 9) {
            return std::nullopt;
        }
        const auto byte = [this](std::size_t i) { return static_cast<std::uint8_t>(buffer_[i]); };
        const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
        if (buffer_.size() < 9 + length) {
            return std::nullopt;
        }
        Frame f{byte(3), byte(4),
                ((byte(5) & 0x7fu) << 24) | (byte(6) << 16) | (byte(7) << 8) |
                    static_cast<std::uint32_t>(byte(8)),
                buffer_.substr(9, length)};
        buffer_.erase(0, 9 + length);
        return f;
    }

    RawConnection& connection_;
    std::string buffer_;
};

auto headers_on(std::uint32_t stream) {
    return [stream](const Frame& f) { return f.type == HEADERS && f.stream == stream; };
}

// Four bytes of a frame's payload, read in network order.
std::uint32_t word_at(const Frame& f, std::size_t at) {
    std::uint32_t word = 0;
    for (std::size_t i = at; i < at + 4 && i < f.payload.size(); ++i) {
        word = (word << 8) | static_cast<std::uint8_t>(f.payload[i]);
    }
    return word;
}

// The error code of a GOAWAY or RST_STREAM frame.
std::uint32_t error_code(const Frame& f) {
    return word_at(f, f.type == GOAWAY ? 4 : 0);
}

// The last stream that a GOAWAY frame says was processed.
std::uint32_t last_stream(const Frame& goaway) {
    return word_at(goaway, 0) & 0x7fffffff;
}

// The :status of the first header block that a connection carries (the decoder starts with an
// empty dynamic table).
unsigned first_status(const Frame& headers) {
    nghttp2_hd_inflater* inflater = nullptr;
    if (nghttp2_hd_inflate_new(&inflater) != 0) {
        return 0;
    }
    unsigned status = 0;
    auto in = reinterpret_cast<const std::uint8_t*>(headers.payload.data());
    auto left = headers.payload.size();
    while (left > 0) {
        nghttp2_nv field;
        int flags = 0;
        const auto used = nghttp2_hd_inflate_hd2(inflater, &field, &flags, in, left, 1);
        if (used < 0) {
            break;
        }
        in += used;
        left -= static_cast<std::size_t>(used);
        if ((flags & NGHTTP2_HD_INFLATE_EMIT) &&
            std::string_view(reinterpret_cast<const char*>(field.name), field.namelen) ==
                ":status") {
            status = static_cast<unsigned>(std::stoul(
                std::string(reinterpret_cast<const char*>(field.value), field.valuelen)));
        }
        if ((flags & NGHTTP2_HD_INFLATE_FINAL) || used == 0) {
            break;
        }
    }
    nghttp2_hd_inflate_del(inflater);
    return status;
}

// The first byte of a response header block that starts with a :status from HPACK's static table.
constexpr char STATUS_200 = '\x88';

std::size_t resident_kib(pid_t pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::stoul(line.substr(6));
        }
    }
    return 0;
}

// How much more resident memory the server may hold after an attack than before it. Far above what
// the server needs for a few connections, far below what the attacks would make it hold if it kept
// their frames or their acknowledgements.
constexpr std::size_t RESIDENT_ALLOWANCE_KIB = 64 * 1024;

// Writes as much of `bytes` as the server takes within `timeout`: all of it, or less when the
// server ends the connection first. Returns how much was written.
std::size_t offer(RawConnection& connection, std::string_view bytes,
                  std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t written = 0;
    while (written < bytes.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd writable{connection.native_handle(), POLLOUT, 0};
        if (::poll(&writable, 1, 50) <= 0) {
            continue;
        }
        const auto n = ::send(connection.native_handle(), bytes.data() + written,
                              bytes.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            break;
        }
        written += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    return written;
}

std::string repeated(const std::string& unit, std::size_t count) {
    std::string bytes;
    bytes.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes += unit;
    }
    return bytes;
}

std::string four_bytes(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

class Http2Test : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(velmo.wait_for_port()) << velmo.standard_error(); }

    // A ping on a connection of its own: the server still serves.
    void expect_serving() {
        const auto answer = curl_h2(BRIDGE + "/bridge/ping");
        EXPECT_EQ(answer.version, "HTTP/2");
        EXPECT_EQ(answer.status, 200u) << answer.body;
    }

    VelmoProcess velmo{{.arguments = {"--auto-run"}}};
};

// A connection opened before an attack, which must go on being served through it.
class Bystander {
  public:
    Bystander() { connected_ = connection_.send(CLIENT_START); }

    // Asks for a ping on the next stream and tells whether it was answered 200.
    bool ping() {
        const auto stream = next_stream_;
        next_stream_ += 2;
        if (!connected_ || !connection_.send(request(stream, "GET", "/bridge/ping", false))) {
            return false;
        }
        const auto answer = frames_.until(headers_on(stream));
        return answer && answer->payload.front() == STATUS_200;
    }

  private:
    RawConnection connection_;
    FrameReader frames_{connection_};
    bool connected_ = false;
    std::uint32_t next_stream_ = 1;
};

// Abuse with public advisories. Each attack ends its connection with a GOAWAY, and the server
// closes it; a connection opened before goes on being served, and so do new ones; once the
// attacker has left, the server holds no more descriptors than before, and not much more memory.
TEST_F(Http2Test, FloodsAndResetLoopsEndOnlyTheAttackingConnection) {
    // Opened, then reset at once, in a loop (CVE-2023-44487); half the streams would go to the
    // proxy.
    constexpr std::uint32_t RESET_LOOPS = 4000;
    std::string rapid_reset;
    for (std::uint32_t i = 0; i < RESET_LOOPS; ++i) {
        const auto stream = 2 * i + 1;
        rapid_reset += request(stream, "GET", i % 2 ? "/bridge/ping" : "/page", false) +
                       frame(RST_STREAM, 0, stream, four_bytes(CANCEL));
    }
    const std::string open_head =
        frame(HEADERS, 0, 1, header_block(request_fields("GET", "/bridge/ping")));
    const auto continuation = frame(CONTINUATION, 0, 1, header_block({{"x-flood", "a"}}));
    const std::string push_off = std::string("\0\x02", 2) + four_bytes(0);
    const struct {
        std::string name;
        std::string bytes;
        std::uint32_t error;
        // The last stream the GOAWAY says was processed is below this one: the attack was cut
        // short.
        std::uint32_t cut_before = 0x7fffffff;
    } cases[] = {
        // nghttp2's own choice of code for a client over its reset budget.
        {"rapid reset", rapid_reset, INTERNAL_ERROR, 2 * RESET_LOOPS - 1},
        // A header block that never ends (CVE-2024-28182).
        {"CONTINUATION flood", open_head + repeated(continuation, 1'000'000), ENHANCE_YOUR_CALM},
        // Acknowledgements asked for faster than they are read (CVE-2019-9512, CVE-2019-9515).
        {"PING flood", repeated(frame(PING, 0, 0, std::string(8, 'p')), 1'000'000),
         ENHANCE_YOUR_CALM},
        {"SETTINGS flood", repeated(frame(SETTINGS, 0, 0, ""), 1'000'000), ENHANCE_YOUR_CALM},
        {"SETTINGS with more entries than any client needs",
         frame(SETTINGS, 0, 0, repeated(push_off, 100)), ENHANCE_YOUR_CALM},
    };

    // The proxy's client is made on first use and kept; it is made before the counts are taken.
    expect_serving();
    EXPECT_EQ(curl_h2(BRIDGE + "/warm-up").status, 404u);
    Bystander bystander;
    ASSERT_TRUE(bystander.ping());
    const auto descriptors = open_resources(velmo.pid());
    const auto resident = resident_kib(velmo.pid());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            RawConnection attacker;
            offer(attacker, CLIENT_START + c.bytes);
            FrameReader frames(attacker);
            const auto goaway = frames.until([](const Frame& f) { return f.type == GOAWAY; });
            ASSERT_TRUE(goaway);
            EXPECT_EQ(error_code(*goaway), c.error);
            EXPECT_LT(last_stream(*goaway), c.cut_before);
            EXPECT_TRUE(attacker.closed_by_peer());

            EXPECT_TRUE(bystander.ping());
            expect_serving();
        }
        EXPECT_TRUE(eventually([&] { return open_resources(velmo.pid()) <= descriptors; }, 2s))
            << open_resources(velmo.pid()) << " descriptors open, " << descriptors << " before";
        EXPECT_LE(resident_kib(velmo.pid()), resident + RESIDENT_ALLOWANCE_KIB)
            << resident << " KiB before";
    }
    EXPECT_EQ(velmo.diagnostics(), "");
}

// A request head is counted as HTTP/2 counts a header list; up to the same limit as an HTTP/1.1
// request head it is served, beyond it answered 431 (or, for a single field larger than the
// whole limit, which nghttp2's decoder refuses by itself, a GOAWAY). The connection opened before
// is served throughout.
TEST_F(Http2Test, RequestHeadsUpToTheLimitAreServedAndLargerOnesRefused) {
    constexpr std::size_t LIMIT = 64 * 1024;
    // The request's own fields, then fillers of 8 KiB each up to `size` in all.
    const auto head_of_size = [](std::size_t size, const std::string& method) {
        auto fields = request_fields(method, "/bridge/ping");
        while (header_list_size(fields) < size) {
            const auto room = size - header_list_size(fields);
            const std::string name = "x-fill-" + std::to_string(fields.size());
            const auto value_size =
                std::min<std::size_t>(8192, room - std::min(room, name.size() + 32));
            fields.emplace_back(name, std::string(value_size, 'v'));
        }
        return fields;
    };
    const struct {
        std::string name;
        FieldList fields;
        std::string body;
        unsigned status;
        std::uint32_t goaway_error;
    } cases[] = {
        {"a head at the limit", head_of_size(LIMIT, "GET"), "", 200, 0},
        {"a head one byte over the limit", head_of_size(LIMIT + 1, "GET"), "", 431, 0},
        {"a head over the limit, with a body", head_of_size(LIMIT + 8192, "POST"), "some body", 431,
         0},
        // More CONTINUATION frames than a head at the limit needs are a flood.
        {"a head far over the limit", head_of_size(4 * LIMIT, "GET"), "", 0, ENHANCE_YOUR_CALM},
        {"one field larger than the limit",
         {{":method", "GET"},
          {":scheme", "http"},
          {":path", "/"},
          {":authority", "x"},
          {"cookie", std::string(LIMIT + 1, 'c')}},
         "",
         0,
         COMPRESSION_ERROR},
    };
    Bystander bystander;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(header_list_size(c.fields) > LIMIT, c.status != 200);
        RawConnection connection;
        std::string bytes = CLIENT_START + header_frames(1, header_block(c.fields), c.body.empty());
        if (!c.body.empty()) {
            bytes += frame(DATA, END_STREAM, 1, c.body);
        }
        offer(connection, bytes);
        FrameReader frames(connection);
        if (c.status != 0) {
            const auto answer = frames.until(headers_on(1));
            ASSERT_TRUE(answer);
            EXPECT_EQ(first_status(*answer), c.status);
            // The connection goes on.
            ASSERT_TRUE(connection.send(request(3, "GET", "/bridge/ping", false)));
            EXPECT_TRUE(frames.until(headers_on(3)));
        } else {
            const auto goaway = frames.until([](const Frame& f) { return f.type == GOAWAY; });
            ASSERT_TRUE(goaway);
            EXPECT_EQ(error_code(*goaway), c.goaway_error);
            EXPECT_TRUE(connection.closed_by_peer());
        }
        EXPECT_TRUE(bystander.ping());
    }
}

TEST_F(Http2Test, PingEchoesAnAllowedOriginOnly) {
    auto answer = curl_h2("-H 'Origin: http://localhost:3002' " + BRIDGE + "/bridge/ping");
    EXPECT_EQ(answer.version, "HTTP/2");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(answer.all("access-control-allow-origin"),
              std::vector<std::string>{"http://localhost:3002"});

    answer = curl_h2(BRIDGE + "/bridge/ping/");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "");
    EXPECT_FALSE(answer.field("access-control-allow-origin"));

    // nghttp, the other client, sees the same answer.
    const auto output =
        run("nghttp -v -H 'origin: http://localhost:3002' " + BRIDGE + "/bridge/ping");
    EXPECT_NE(output.find(":status: 200"), std::string::npos) << output;
    EXPECT_NE(output.find("access-control-allow-origin: http://localhost:3002"), std::string::npos)
        << output;
}

// curl's options for a request of the shared table. A field with an empty value is written
// "Name;", since curl takes "Name:" alone for a field to leave out.
std::string curl_options(const RefusedRequest& c) {
    std::string options;
    // curl infers GET, and POST from a body; naming them too earns a note before the answer.
    if (c.method != "GET" && !(c.method == "POST" && !c.body.empty())) {
        options += "-X " + c.method + " ";
    }
    for (const auto& [name, value] : c.fields) {
        options += "-H " + shell_quote(value.empty() ? name + ";" : name + ": " + value) + " ";
    }
    if (!c.body.empty()) {
        options += "--data-binary " + shell_quote(c.body) + " ";
    }
    return options + shell_quote(BRIDGE + c.target);
}

// The shared table of refused requests (refusal_cases.h), which routes_test gives the pure routes
// and server_test sends over HTTP/1.1.
TEST_F(Http2Test, RefusalsCarryTheirStatusBodyAndContentType) {
    for (const auto& c : refused_requests()) {
        SCOPED_TRACE(describe(c));
        const auto& refusal = c.over_http2.value_or(c.refusal);
        const auto answer = curl_h2(curl_options(c));
        EXPECT_EQ(answer.version, "HTTP/2");
        EXPECT_EQ(answer.status, refusal.status);
        EXPECT_EQ(answer.body, refusal.body);
        if (refusal.status == 404) {
            EXPECT_FALSE(answer.field("content-type"));
        } else {
            EXPECT_EQ(answer.field("content-type"), REFUSAL_CONTENT_TYPE);
        }
        EXPECT_FALSE(answer.field("access-control-allow-origin"));
    }
    // A WebSocket handshake cannot be made over HTTP/2: curl leaves out Connection and Upgrade, as
    // HTTP/2 requires, and the route refuses for want of them.
    std::string handshake_options;
    for (const auto& [name, value] : handshake()) {
        handshake_options += "-H " + shell_quote(name + ": " + value) + " ";
    }
    const auto refused = curl_h2(handshake_options + BRIDGE + "/bridge");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, missing_header("connection").body);
    // A HEAD answer has the refusal's length and no body.
    const auto head = curl_h2("-I " + BRIDGE + "/bridge/ping");
    EXPECT_EQ(head.status, 405u);
    EXPECT_EQ(head.field("content-length"), "23");
    EXPECT_EQ(head.body, "");
}

TEST_F(Http2Test, HundredConcurrentStreamsOnOneConnection) {
    // h2load round-robins over the two paths: 100 pings and 100 refused requests, 100 streams open
    // at a time.
    const auto output =
        run("h2load -n200 -c1 -m100 " + BRIDGE + "/bridge/ping " + BRIDGE + "/bridge/nothing-here");
    EXPECT_NE(output.find("requests: 200 total, 200 started, 200 done"), std::string::npos)
        << output;
    EXPECT_NE(output.find("status codes: 100 2xx, 0 3xx, 100 4xx, 0 5xx"), std::string::npos)
        << output;
}

TEST_F(Http2Test, RequestBodiesNobodyReadsDoNotStallTheConnection) {
    // Bodies far larger than the stream and connection windows, on two concurrent requests answered
    // before their bodies arrive: the client is given the window to finish sending both. (nghttp,
    // because curl 7.88 ends such an upload short of its declared length, which is a stream error.)
    TempDir dir;
    const auto body = dir.path() / "body";
    run("head -c 1048576 /dev/urandom > " + body.string());
    const auto output =
        run("nghttp -v -d " + body.string() + " " + BRIDGE + "/bridge/ping " + BRIDGE + "/x");
    EXPECT_NE(output.find(":status: 405"), std::string::npos) << output;
    EXPECT_NE(output.find(":status: 404"), std::string::npos) << output;
    EXPECT_EQ(output.find("RST_STREAM"), std::string::npos) << output;
    // Both bodies were sent whole: each stream ended with the client's END_STREAM on its last DATA
    // frame.
    const std::regex last_data("send DATA frame <length=[0-9]+, flags=0x01");
    EXPECT_EQ(std::distance(std::sregex_iterator(output.begin(), output.end(), last_data),
                            std::sregex_iterator()),
              2)
        << output;
}

TEST_F(Http2Test, MalformedFramesEndOnlyTheirConnection) {
    const struct {
        std::string name;
        std::string bytes;
    } cases[] = {
        {"DATA on stream 0", frame(DATA, 0, 0, "x")},
        {"SETTINGS of a length that is not a multiple of 6", frame(SETTINGS, 0, 0, "12345")},
        {"HEADERS with a header block that does not decode",
         frame(HEADERS, END_HEADERS | END_STREAM, 1, "\xff\xff\xff")},
        {"bytes that are not frames", "this is not HTTP/2 at all, just some text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection bystander;
        ASSERT_TRUE(bystander.send(CLIENT_START));
        RawConnection offender;
        ASSERT_TRUE(offender.send(CLIENT_START + c.bytes));
        FrameReader frames(offender);
        EXPECT_TRUE(frames.until([](const Frame& f) { return f.type == GOAWAY; }));
        EXPECT_TRUE(offender.closed_by_peer());

        // The connection opened before goes on being served, and so do new ones.
        ASSERT_TRUE(bystander.send(request(1, "GET", "/bridge/ping", false)));
        FrameReader bystander_frames(bystander);
        const auto answer = bystander_frames.until(headers_on(1));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->payload.front(), STATUS_200);
        expect_serving();
    }
}

TEST_F(Http2Test, ConnectionEndsWhenTheClientSaysGoodbye) {
    RawConnection connection;
    ASSERT_TRUE(connection.send(CLIENT_START + request(1, "GET", "/bridge/ping", false) +
                                frame(GOAWAY, 0, 0, std::string(8, '\0'))));
    FrameReader frames(connection);
    EXPECT_TRUE(frames.until(headers_on(1)));
    EXPECT_TRUE(connection.closed_by_peer());
}

// With the web app origin pointing at the recording origin, proxied requests reach it as the client
// sent them and its replies come back whole, in HTTP/2's form.
class Http2ProxyTest : public ::testing::Test {
  public:
    // A reply larger than any window: 1 MiB.
    static constexpr std::size_t LARGE_REPLY = 1024 * 1024;

  protected:
    void SetUp() override {
        ASSERT_TRUE(origin.ready());
        ASSERT_TRUE(velmo.wait_for_port()) << velmo.standard_error();
    }

    Origin origin;
    VelmoProcess velmo{{.arguments = {"--auto-run"},
                        .environment = {{"VELMO_WEB_APP_ORIGIN", origin.http_url()}}}};
};

TEST_F(Http2ProxyTest, GetComesBackWithTheOriginsFieldsLessThoseHttp2Forbids) {
    const auto answer = curl_h2(BRIDGE + "/assets/app.js?v=3");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "ok GET /assets/app.js?v=3");
    EXPECT_EQ(answer.field("x-origin"), "yes");
    EXPECT_EQ(answer.all("content-length"),
              std::vector<std::string>{std::to_string(answer.body.size())});
    EXPECT_TRUE(velmo.wait_for_output("proxy_request: GET assets/app.js\n"));
    const auto received = origin.wait_for("request", "/assets/app.js?v=3");
    ASSERT_TRUE(received);
    EXPECT_EQ(received->method, "GET");

    const auto page = curl_h2(BRIDGE + "/status/200");
    EXPECT_EQ(page.field("content-type"), "text/html");
    EXPECT_EQ(page.body, "page 200");

    const auto cookies = curl_h2(BRIDGE + "/cookies");
    EXPECT_EQ(cookies.all("set-cookie"),
              (std::vector<std::string>{"a=1; Path=/", "b=2; HttpOnly"}));
    EXPECT_EQ(cookies.field("x-between"), "1");

    const auto kept = curl_h2(BRIDGE + "/hop-by-hop");
    EXPECT_EQ(kept.status, 200u);
    EXPECT_EQ(kept.field("x-origin"), "yes");
    EXPECT_FALSE(kept.field("connection"));
    EXPECT_FALSE(kept.field("keep-alive"));

    // HEAD keeps the origin's length and carries no body.
    const auto head = curl_h2("-I " + BRIDGE + "/big/" + std::to_string(LARGE_REPLY));
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.field("content-length"), std::to_string(LARGE_REPLY));
    EXPECT_EQ(head.body, "");
}

TEST_F(Http2ProxyTest, PostBodyStreamsToTheOrigin) {
    TempDir dir;
    const auto body = dir.path() / "body";
    run("head -c 1000003 /dev/urandom > " + body.string());
    const auto digest = run("sha256sum " + body.string() + " | cut -d' ' -f1");
    const auto answer = curl_h2("--data-binary @" + body.string() + " " + BRIDGE + "/digest?x=1");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "1000003 " + digest.substr(0, digest.find('\n')));
    const auto received = origin.wait_for("request", "/digest?x=1");
    ASSERT_TRUE(received);
    EXPECT_EQ(received->method, "POST");
}

TEST_F(Http2ProxyTest, LargeRepliesRespectTheClientsWindow) {
    // A client window of 1 KiB per stream for a 1 MiB body on each of 10 concurrent streams: nghttp
    // fails a stream on any flow-control violation.
    const auto output =
        run("nghttp -ns -w 10 -W 14 -m 10 " + BRIDGE + "/big/" + std::to_string(LARGE_REPLY));
    std::size_t complete = 0;
    for (auto at = output.find(" 200 "); at != std::string::npos;
         at = output.find(" 200 ", at + 1)) {
        ++complete;
    }
    EXPECT_EQ(complete, 10u) << output;
}

TEST_F(Http2ProxyTest, HundredConcurrentProxiedStreams) {
    const auto output = run("h2load -n100 -c1 -m100 " + BRIDGE + "/page");
    EXPECT_NE(output.find("requests: 100 total, 100 started, 100 done, 100 succeeded, 0 failed"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("status codes: 100 2xx"), std::string::npos) << output;
}

TEST_F(Http2ProxyTest, ResetStreamsAndDroppedConnectionsAbandonOnlyTheirProxyCalls) {
    RawConnection connection;
    ASSERT_TRUE(connection.send(CLIENT_START));
    FrameReader frames(connection);
    // A request whose body is streaming to the origin, reset by the client: the origin sees its
    // upload cut off, and the connection goes on with the next stream.
    ASSERT_TRUE(connection.send(request(1, "POST", "/upload-reset", true) +
                                frame(DATA, 0, 1, "part of a body")));
    ASSERT_TRUE(origin.wait_for("head", "/upload-reset"));
    ASSERT_TRUE(connection.send(frame(RST_STREAM, 0, 1, std::string("\0\0\0\x08", 4)) +
                                request(3, "GET", "/bridge/ping", false)));
    auto answer = frames.until(headers_on(3));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload.front(), STATUS_200);
    EXPECT_TRUE(origin.wait_for("abandoned", "/upload-reset"));

    // A client that drops its connection in the middle of a request body.
    {
        RawConnection dropped;
        ASSERT_TRUE(dropped.send(CLIENT_START + request(1, "POST", "/upload-drop", true) +
                                 frame(DATA, 0, 1, "part")));
        ASSERT_TRUE(origin.wait_for("head", "/upload-drop"));
    }
    EXPECT_TRUE(origin.wait_for("abandoned", "/upload-drop"));

    ASSERT_TRUE(connection.send(request(5, "GET", "/elsewhere", false)));
    answer = frames.until(headers_on(5));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload.front(), STATUS_200);
    const auto ping = curl_h2(BRIDGE + "/bridge/ping");
    EXPECT_EQ(ping.status, 200u) << ping.body;
}

TEST_F(Http2ProxyTest, ReplyHeadTooLargeForHttp2ResetsOnlyItsStream) {
    RawConnection connection;
    ASSERT_TRUE(connection.send(CLIENT_START + request(1, "GET", "/huge-head", false)));
    FrameReader frames(connection);
    const auto reset = frames.until([](const Frame& f) { return f.type == RST_STREAM; }, 10s);
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->stream, 1u);
    EXPECT_EQ(error_code(*reset), INTERNAL_ERROR);
    ASSERT_TRUE(connection.send(request(3, "GET", "/bridge/ping", false)));
    const auto answer = frames.until(headers_on(3));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload.front(), STATUS_200);
    EXPECT_TRUE(velmo.wait_for_error("http2 connection: sending a reply head: "));
}

// However the client's frames fall into the server's reads, the body the origin receives is the
// one the client sent. (A body whose ending DATA frame came in the same read as its HEADERS used
// to be taken for none at all, and the origin got an empty POST.)
TEST_F(Http2ProxyTest, RequestBodiesReachTheOriginWholeHoweverTheirFramesArrive) {
    const auto head = [](const std::string& path, std::optional<std::string> length) {
        auto fields = request_fields("POST", path);
        if (length) {
            fields.emplace_back("content-length", *length);
        }
        return header_frames(1, header_block(fields), false);
    };
    const auto data = [](std::string_view bytes, bool end) {
        return frame(DATA, end ? END_STREAM : 0, 1, bytes);
    };
    // Each write after the first goes out a little later, so that it arrives in a read of its own.
    const struct {
        std::string name;
        std::optional<std::string> length;
        std::vector<std::string> later_writes;
        std::string first_write_body;
        std::string body;
    } cases[] = {
        {"ending DATA in the read of its HEADERS", "5", {}, data("hello", true), "hello"},
        {"ending DATA in the read of its HEADERS, no length", {}, {}, data("hello", true), "hello"},
        {"ending DATA in a later read", "5", {data("hello", true)}, "", "hello"},
        {"ending DATA in a later read, no length", {}, {data("hello", true)}, "", "hello"},
        {"several DATA frames in one read",
         "11",
         {},
         data("hello", false) + data(" ", false) + data("world", true),
         "hello world"},
        {"several DATA frames over several reads",
         {},
         {data(" ", false), data("world", true)},
         data("hello", false),
         "hello world"},
        {"an empty DATA frame ends the stream, same read", {}, {}, data("", true), ""},
        {"an empty DATA frame ends the stream, later read", {}, {data("", true)}, "", ""},
        {"an empty DATA frame ends a body, same read",
         {},
         {},
         data("hello", false) + data("", true),
         "hello"},
        {"an empty DATA frame ends a body, later read",
         "5",
         {data("", true)},
         data("hello", false),
         "hello"},
        {"a declared empty body", "0", {}, data("", true), ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = "/body/" + std::to_string(i);
        RawConnection connection;
        ASSERT_TRUE(connection.send(CLIENT_START + head(path, c.length) + c.first_write_body));
        for (const auto& write : c.later_writes) {
            std::this_thread::sleep_for(50ms);
            ASSERT_TRUE(connection.send(write));
        }
        FrameReader frames(connection);
        const auto answer = frames.until(headers_on(1));
        ASSERT_TRUE(answer);
        EXPECT_EQ(first_status(*answer), 200u);
        const auto received = origin.wait_for("request", path);
        ASSERT_TRUE(received);
        EXPECT_EQ(received->method, "POST");
        EXPECT_EQ(received->body, c.body);
    }

    // Real clients: the shortest body curl sends (in one read with its HEADERS), and bodies larger
    // than the stream's first window, which arrive over many reads.
    TempDir dir;
    const auto large = dir.path() / "large";
    std::string large_body(300 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < large_body.size(); ++i) {
        large_body[i] = static_cast<char>(i % 251);
    }
    std::ofstream(large) << large_body;
    const struct {
        std::string name;
        std::string command;
        std::string body;
    } clients[] = {
        {"curl -d", "curl -sS --http2-prior-knowledge -d hello " + BRIDGE + "/curl-small", "hello"},
        {"curl, a body larger than the window",
         "curl -sS --http2-prior-knowledge --data-binary @" + large.string() + " " + BRIDGE +
             "/curl-large",
         large_body},
        {"nghttp, a body larger than the window",
         "nghttp -d " + large.string() + " " + BRIDGE + "/nghttp-large", large_body},
    };
    for (const auto& client : clients) {
        SCOPED_TRACE(client.name);
        const auto output = run(client.command);
        const auto path = client.command.substr(client.command.rfind('/'));
        const auto received = origin.wait_for("request", path);
        ASSERT_TRUE(received) << output;
        EXPECT_EQ(received->method, "POST");
        EXPECT_EQ(received->body.size(), client.body.size());
        EXPECT_TRUE(received->body == client.body);
    }
    EXPECT_EQ(velmo.diagnostics(), "");
}

// A connection that ends with the server's GOAWAY while replies wait to be sent says so in no
// diagnostic line: the replies that can no longer be sent are dropped. (Each used to write a line
// of its own, up to one per open stream, for as long as a client kept doing this.)
TEST_F(Http2ProxyTest, RepliesLeftWhenTheConnectionEndsAreDroppedSilently) {
    constexpr std::uint32_t WAITING_STREAMS = 100;
    const std::string large_window = std::string("\0\x04", 2) + four_bytes(0x7fffffff);
    // A reply far larger than the socket buffers, which the client does not read at first, keeps
    // the server's write pending; the other replies arrive meanwhile and wait behind it.
    std::string requests = CLIENT_START + frame(SETTINGS, 0, 0, large_window) +
                           frame(WINDOW_UPDATE, 0, 0, four_bytes(0x7fffffff - 65535)) +
                           request(1, "GET", "/big/50000000", false);
    for (std::uint32_t i = 1; i <= WAITING_STREAMS; ++i) {
        requests += request(2 * i + 1, "GET", "/slow/3000", false);
    }
    RawConnection connection;
    ASSERT_TRUE(connection.send(requests));
    ASSERT_TRUE(origin.wait_for("request", "/big/50000000"));
    // Every request has reached the origin; the slow replies come once the large one's write
    // waits on the client.
    ASSERT_TRUE(eventually([&] { return origin.requests().size() == WAITING_STREAMS + 1; }, 10s));
    std::this_thread::sleep_for(4s);
    // A connection error: the server ends the connection with GOAWAY PROTOCOL_ERROR before the
    // waiting replies can go out.
    ASSERT_TRUE(connection.send(frame(DATA, 0, 0, "x")));
    std::this_thread::sleep_for(500ms);
    FrameReader frames(connection);
    const auto goaway = frames.until([](const Frame& f) { return f.type == GOAWAY; }, 30s);
    ASSERT_TRUE(goaway);
    EXPECT_EQ(error_code(*goaway), PROTOCOL_ERROR);
    EXPECT_TRUE(connection.closed_by_peer());
    EXPECT_EQ(velmo.diagnostics(), "");
}

// The streams a client may have open on one connection (the server's
// SETTINGS_MAX_CONCURRENT_STREAMS).
constexpr std::uint32_t STREAM_LIMIT = 128;

// What one stream waiting on the origin may hold: its origin connection and its transfer's buffers
// (the Windows program under wine held about 600 KiB each, in wine's heap; the Linux one far less).
constexpr std::size_t WAITING_STREAM_KIB = 1024;

// An origin that accepts connections and never answers on them.
class SilentOrigin {
  public:
    // Room for every stream's connection at once.
    static constexpr int ACCEPT_BACKLOG = 256;

    SilentOrigin()
        : listener_(
              std::in_place,
              [this](int peer) {
                  std::lock_guard lock(mutex_);
                  peers_.push_back(peer);
              },
              0, ACCEPT_BACKLOG) {}
    ~SilentOrigin() {
        listener_.reset();
        for (const int peer : peers_) {
            ::close(peer);
        }
    }
    SilentOrigin(const SilentOrigin&) = delete;
    SilentOrigin& operator=(const SilentOrigin&) = delete;

    bool ready() const { return listener_->ready(); }
    std::string url() const { return listener_->url(); }
    std::size_t accepted() const {
        std::lock_guard lock(mutex_);
        return peers_.size();
    }
    // Connections that the proxy has closed again.
    std::size_t closed() const {
        std::lock_guard lock(mutex_);
        std::size_t count = 0;
        for (const int peer : peers_) {
            // The request the proxy sent is still unread, so the end shows only as a hang-up.
            pollfd hung_up{peer, POLLRDHUP, 0};
            if (::poll(&hung_up, 1, 0) > 0 && (hung_up.revents & (POLLRDHUP | POLLHUP))) {
                ++count;
            }
        }
        return count;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<int> peers_;
    // Last, so that its thread has ended before what it fills goes.
    std::optional<AcceptingListener> listener_;
};

// Every stream a client may open waits on an origin that never answers: the connection holds no
// more than a generous bound of memory, a stream beyond the limit is refused, other connections are
// served, and a client that leaves with all its streams open takes nothing with it.
TEST(Http2SlowOriginTest, StreamsWaitingOnASilentOriginAreBoundedAndReleased) {
    SilentOrigin origin;
    ASSERT_TRUE(origin.ready());
    VelmoProcess velmo{
        {.arguments = {"--auto-run"}, .environment = {{"VELMO_WEB_APP_ORIGIN", origin.url()}}}};
    ASSERT_TRUE(velmo.wait_for_port()) << velmo.standard_error();

    Bystander bystander;
    ASSERT_TRUE(bystander.ping());
    const auto resident = resident_kib(velmo.pid());
    // The proxy keeps what it made for the first round's calls, for reuse (an engine for each,
    // without its connection): the second round must end with no more descriptors than the first.
    std::optional<std::size_t> descriptors;
    for (std::size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            RawConnection client;
            std::string requests = CLIENT_START;
            for (std::uint32_t i = 0; i <= STREAM_LIMIT; ++i) {
                requests += request(2 * i + 1, "GET", "/slow/" + std::to_string(i), false);
            }
            ASSERT_TRUE(client.send(requests));
            FrameReader frames(client);
            const auto refused = frames.until([](const Frame& f) { return f.type == RST_STREAM; });
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->stream, 2 * STREAM_LIMIT + 1);
            EXPECT_EQ(error_code(*refused), REFUSED_STREAM);
            EXPECT_TRUE(eventually([&] { return origin.accepted() == round * STREAM_LIMIT; }, 10s))
                << origin.accepted() << " connections reached the origin";

            EXPECT_TRUE(bystander.ping());
            const auto answer = curl_h2(BRIDGE + "/bridge/ping");
            EXPECT_EQ(answer.status, 200u) << answer.body;
            EXPECT_LE(resident_kib(velmo.pid()),
                      resident + RESIDENT_ALLOWANCE_KIB + STREAM_LIMIT * WAITING_STREAM_KIB)
                << resident << " KiB before";
        }
        // The client left with every stream open: each proxy call ends, and its origin connection
        // with it.
        EXPECT_TRUE(eventually([&] { return origin.closed() == origin.accepted(); }, 2s))
            << origin.closed() << " of " << origin.accepted() << " origin connections closed";
        if (!descriptors) {
            descriptors = open_resources(velmo.pid());
        } else {
            EXPECT_TRUE(eventually([&] { return open_resources(velmo.pid()) <= *descriptors; }, 2s))
                << open_resources(velmo.pid()) << " descriptors open, " << *descriptors
                << " after the first round";
        }
    }
    EXPECT_TRUE(bystander.ping());
    EXPECT_EQ(velmo.diagnostics(), "");
}

}  // namespace
}  // namespace velmo::testing
