// Relay sessions through the built program: a page's WebSocket on ws://127.0.0.1:15037/bridge on
// one side, a stand-in ADB server on 127.0.0.1:5037 on the other.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "support/http_client.h"
#include "support/relay_peers.h"
#include "support/velmo_process.h"

namespace velmo::testing {
namespace {

constexpr std::size_t MiB = 1024 * 1024;

// How long an end may take that waits for nothing the peers do: well above the bridge's own wait
// for a page to leave after a closing handshake (half a second) and any scheduling delay.
constexpr auto PROMPTLY = 2000ms;
constexpr unsigned ADB_PORT = 5037;

// The far ends' ports of the TCP connections whose sockets the process holds open, one entry each:
// its descriptors, matched with the system's table of TCP sockets by inode. Under wine, the
// connections of the namespace that the test does not hold.
std::multiset<unsigned> far_ports(pid_t pid) {
    if (under_wine()) {
        std::multiset<unsigned> ports;
        for (const auto& socket : sockets_held_elsewhere()) {
            if (!socket.listening) {
                ports.insert(socket.far_port);
            }
        }
        return ports;
    }
    const auto inodes = socket_inodes(std::to_string(pid));
    std::multiset<unsigned> ports;
    for (const auto& entry : tcp_table()) {
        if (inodes.contains(entry.inode)) {
            ports.insert(entry.socket.far_port);
        }
    }
    return ports;
}

// The far ports that far_ports counted, for a failure's message.
std::string describe_connections(pid_t pid) {
    std::string text = "connections held, by far port:";
    for (const auto port : far_ports(pid)) {
        text += " " + std::to_string(port);
    }
    return text;
}

unsigned local_port(int descriptor) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

class RelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(velmo.wait_for_port()) << velmo.standard_error();
        // The start-up probe's connection comes first: opened and closed without a byte.
        auto probe = adb.accept();
        ASSERT_TRUE(probe.has_value());
        EXPECT_TRUE(probe->reads_end_of_stream());
    }

    // A page's WebSocket and the relay's connection to the ADB server that belongs to it.
    struct Session {
        std::unique_ptr<BridgePage> page;
        std::optional<PlainPeer> peer;
    };

    Session open_session() {
        Session session{std::make_unique<BridgePage>(io), std::nullopt};
        const auto ec = session.page->open();
        EXPECT_FALSE(ec) << ec.message();
        session.peer = adb.accept();
        EXPECT_TRUE(session.peer.has_value());
        return session;
    }

    StandInAdbServer adb;
    VelmoProcess velmo{{.arguments = {"--auto-run"}}};
    asio::io_context io;
};

TEST_F(RelayTest, LargeStreamsCrossUnchangedBothWays) {
    auto [page, peer] = open_session();
    ASSERT_TRUE(peer.has_value());

    // One 3 MiB message from the page is written to the ADB server whole.
    const auto up = pattern_bytes(3 * MiB, 1);
    auto arrived =
        std::async(std::launch::async, [&peer, size = up.size()] { return peer->read(size); });
    EXPECT_FALSE(page->send_binary(up));
    EXPECT_TRUE(arrived.get() == up);

    // 3 MiB from the ADB server reach the page as binary messages of at most 1 MiB each, in order.
    const auto down = pattern_bytes(3 * MiB, 2);
    auto sent = std::async(std::launch::async, [&peer, &down] { return peer->write(down); });
    const auto messages = page->receive_bytes(down.size());
    EXPECT_TRUE(sent.get());
    std::string joined;
    for (const auto& message : messages) {
        ASSERT_FALSE(message.ec) << message.ec.message();
        EXPECT_TRUE(message.binary);
        EXPECT_GT(message.payload.size(), 0u);
        EXPECT_LE(message.payload.size(), MiB);
        joined += message.payload;
    }
    EXPECT_GE(messages.size(), 3u);
    EXPECT_TRUE(joined == down);
    EXPECT_EQ(velmo.diagnostics(), "");
}

TEST_F(RelayTest, OnlyBinaryPayloadsAreForwardedAndPingsAreAnswered) {
    auto [page, peer] = open_session();
    ASSERT_TRUE(peer.has_value());
    EXPECT_FALSE(page->send_binary(""));
    EXPECT_FALSE(page->send_text("text is not for the ADB server"));
    EXPECT_FALSE(page->ping("are you there"));
    EXPECT_FALSE(page->send_binary("after"));
    // The empty message wrote nothing and ended nothing; the text and the ping never reached the
    // server.
    EXPECT_EQ(peer->read(5), "after");

    ASSERT_TRUE(peer->write("reply"));
    const auto reply = page->receive();
    ASSERT_FALSE(reply.ec) << reply.ec.message();
    EXPECT_TRUE(reply.binary);
    EXPECT_EQ(reply.payload, "reply");
    EXPECT_EQ(page->pongs(), std::vector<std::string>{"are you there"});
}

TEST_F(RelayTest, PongsWaitUntilTheMessageUnderWayHasGoneOut) {
    auto [page, peer] = open_session();
    ASSERT_TRUE(peer.has_value());
    // The page reads nothing while the ADB server sends far more than the connections hold, so a
    // message to the page is still going out when its pings arrive.
    const auto down = pattern_bytes(24 * MiB, 3);
    auto sent = std::async(std::launch::async, [&peer, &down] { return peer->write(down); });
    std::this_thread::sleep_for(300ms);
    const std::vector<std::string> pings = {"one", "two", "three"};
    for (const auto& ping : pings) {
        EXPECT_FALSE(page->ping(ping));
    }
    // A pong inside a data frame would break the stream apart for the page.
    const auto messages = page->receive_bytes(down.size(), 60s);
    EXPECT_TRUE(sent.get());
    std::string joined;
    for (const auto& message : messages) {
        ASSERT_FALSE(message.ec) << message.ec.message();
        joined += message.payload;
    }
    EXPECT_TRUE(joined == down);
    // The pongs left before anything the ADB server sent after them.
    ASSERT_TRUE(peer->write("after"));
    const auto after = page->receive();
    ASSERT_FALSE(after.ec) << after.ec.message();
    EXPECT_EQ(after.payload, "after");
    EXPECT_EQ(page->pongs(), pings);
    EXPECT_EQ(velmo.diagnostics(), "");
}

TEST_F(RelayTest, AdbServerEndingSendsAnEmptyCloseFrameAndTheSessionEnds) {
    auto [page, peer] = open_session();
    ASSERT_TRUE(peer.has_value());
    ASSERT_TRUE(peer->write("last words"));
    peer->shutdown_send();

    const auto last = page->receive();
    ASSERT_FALSE(last.ec) << last.ec.message();
    EXPECT_EQ(last.payload, "last words");
    // The page answers the Close frame, which carried no status code (a browser reports 1005).
    const auto end = page->receive();
    EXPECT_EQ(end.ec, websocket::error::closed) << end.ec.message();
    EXPECT_EQ(page->close_code(), websocket::close_code::none);
    // The page's stream has ended with that, so the relay half-closes the ADB connection.
    EXPECT_TRUE(peer->reads_end_of_stream());
    EXPECT_EQ(velmo.diagnostics(), "");
}

TEST_F(RelayTest, PageClosingHalfClosesTheAdbConnection) {
    auto [page, peer] = open_session();
    ASSERT_TRUE(peer.has_value());
    ASSERT_FALSE(page->send_binary("request"));
    EXPECT_EQ(peer->read(7), "request");
    EXPECT_FALSE(page->close());
    EXPECT_TRUE(peer->reads_end_of_stream());
    peer.reset();

    // The server goes on, and the session ended without a diagnostic.
    auto [next_page, next_peer] = open_session();
    ASSERT_TRUE(next_peer.has_value());
    ASSERT_FALSE(next_page->send_binary("again"));
    EXPECT_EQ(next_peer->read(5), "again");
    EXPECT_EQ(velmo.diagnostics(), "");
}

// A page may keep its connection open after the closing handshake, or after the bridge has failed
// its stream; neither the ADB server nor the bridge's descriptors may wait for it.
TEST_F(RelayTest, ClosingEndsBothConnectionsWhileThePageKeepsItsOwnOpen) {
    struct Case {
        const char* name;
        // The ADB server ends first, so the bridge starts the handshake and the page answers.
        bool adb_ends_first;
        // The page's Close frame, or a frame the protocol forbids.
        std::string page_sends;
        // The Close frame the page receives.
        std::string bridge_sends;
    };
    const Case cases[] = {
        {"the page closes with 1000", false, masked_frame(0x88, "\x03\xe8"), "\x88\x02\x03\xe8"},
        // A page must mask its frames: the bridge fails the stream with 1002.
        {"the page sends an unmasked frame", false, "\x82\x01x", "\x88\x02\x03\xea"},
        {"the ADB server ends", true, masked_frame(0x88, ""), std::string("\x88\x00", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Under wine the connections are read off the namespace's table, where an earlier case's
        // connections may linger (the wine session is shared): those present before this case are
        // left out, recognised by both their ports.
        std::set<std::pair<unsigned, unsigned>> earlier;
        if (under_wine()) {
            for (const auto& socket : sockets_held_elsewhere()) {
                earlier.emplace(socket.local_port, socket.far_port);
            }
        }
        auto page = open_plain_page();
        ASSERT_TRUE(page.has_value());
        auto peer = adb.accept();
        ASSERT_TRUE(peer.has_value());
        const auto page_port = local_port(page->descriptor());
        const auto holds = [&](unsigned port) -> std::size_t {
            if (!under_wine()) {
                return far_ports(velmo.pid()).count(port);
            }
            return std::ranges::count_if(sockets_held_elsewhere(), [&](const HeldSocket& socket) {
                return !socket.listening && socket.far_port == port &&
                       !earlier.contains({socket.local_port, socket.far_port});
            });
        };

        if (c.adb_ends_first) {
            peer->shutdown_send();
            EXPECT_EQ(page->read(c.bridge_sends.size(), PROMPTLY), c.bridge_sends);
            ASSERT_TRUE(page->write(c.page_sends));
        } else {
            ASSERT_TRUE(page->write(c.page_sends));
            EXPECT_EQ(page->read(c.bridge_sends.size(), PROMPTLY), c.bridge_sends);
        }
        // The ADB server sees the end of its input at once, and the bridge ends the page's
        // connection itself.
        EXPECT_TRUE(peer->reads_end_of_stream(PROMPTLY));
        EXPECT_TRUE(page->reads_end_of_stream(PROMPTLY));
        // The page's connection is let go of; the ADB connection stays while the ADB server keeps
        // its end open and the relay still reads from it.
        EXPECT_TRUE(eventually([&] { return holds(page_port) == 0; }, PROMPTLY));
        const std::size_t adb_left = c.adb_ends_first ? 0 : 1;
        EXPECT_TRUE(eventually([&] { return holds(ADB_PORT) == adb_left; }, PROMPTLY))
            << describe_connections(velmo.pid());
        peer.reset();
        EXPECT_TRUE(eventually([&] { return holds(ADB_PORT) == 0; }, PROMPTLY))
            << describe_connections(velmo.pid());
    }
    EXPECT_EQ(velmo.diagnostics(), "");
}

// How a stand-in ADB server treats a relay connection: it sends back what it reads or not, reads in
// pieces of `piece` bytes with `pause` after each, sends `own` bytes of its own from the start and
// `late` more once its input has ended, and closes its end when all of that has been taken.
struct AdbBehaviour {
    const char* name;
    bool echo = true;
    std::size_t piece = 64 * 1024;
    std::chrono::microseconds pause{0};
    std::size_t own = 0;
    std::size_t late = 0;
};

// What the stand-in saw of the connection.
struct AdbTranscript {
    std::string received;
    // How its input ended: 0 for the end of the stream, otherwise the error (ECONNRESET for a
    // reset, ETIMEDOUT when the time-out passed first).
    int input_end = ETIMEDOUT;
    // 0 when the relay took everything the stand-in sent, otherwise the error that stopped it.
    int send_error = 0;
};

AdbTranscript serve_adb(PlainPeer& peer, const AdbBehaviour& behaviour,
                        std::chrono::milliseconds timeout = 20s) {
    // Made once: a sanitizer build takes a quarter of a second for 2 MiB.
    static const std::string own_bytes = pattern_bytes(2 * MiB, 7);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    AdbTranscript transcript;
    std::string pending = own_bytes.substr(0, behaviour.own);
    std::size_t sent = 0;
    bool input_open = true;
    std::string piece(behaviour.piece, '\0');
    while (input_open || (sent < pending.size() && transcript.input_end == 0)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            (input_open ? transcript.input_end : transcript.send_error) = ETIMEDOUT;
            break;
        }
        const bool sending = sent < pending.size() && transcript.send_error == 0;
        pollfd waiting{
            .fd = peer.descriptor(),
            .events = static_cast<short>((input_open ? POLLIN : 0) | (sending ? POLLOUT : 0))};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        if (input_open && waiting.revents != 0 && waiting.revents != POLLOUT) {
            const auto n = ::recv(peer.descriptor(), piece.data(), piece.size(), MSG_DONTWAIT);
            if (n > 0) {
                transcript.received.append(piece.data(), static_cast<std::size_t>(n));
                if (behaviour.echo) {
                    pending.append(piece.data(), static_cast<std::size_t>(n));
                }
                std::this_thread::sleep_for(behaviour.pause);
            } else if (n == 0) {
                input_open = false;
                transcript.input_end = 0;
                pending += own_bytes.substr(0, behaviour.late);
            } else if (errno != EAGAIN && errno != EINTR) {
                input_open = false;
                transcript.input_end = errno;
            }
        }
        if (sending && (waiting.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const auto n = ::send(peer.descriptor(), pending.data() + sent, pending.size() - sent,
                                  MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0) {
                sent += static_cast<std::size_t>(n);
            } else if (errno != EAGAIN && errno != EINTR) {
                transcript.send_error = errno;
                if (!input_open) {
                    break;
                }
            }
        }
    }
    return transcript;
}

// Whatever ends the WebSocket, the bridge's Close frame is the last frame on the connection, while
// the ADB server's answers to the page's last messages are still coming in behind it. Each case
// races the two, so it is tried many times.
TEST_F(RelayTest, NothingFollowsTheBridgesCloseFrame) {
    constexpr int TRIES = 40;
    const auto message = pattern_bytes(100, 4);
    const auto large = pattern_bytes(256 * 1024, 5);
    const auto small = pattern_bytes(20, 6);
    struct Case {
        const char* name;
        // Sent as one write.
        std::string page_sends;
        std::string adb_receives;
        unsigned close_code;
    };
    const Case cases[] = {
        {"a message, then a frame with a reserved bit set",
         masked_frame(0x82, message) + masked_frame(0xc2, "x"), message, 1002},
        {"a message, then a frame with a reserved opcode",
         masked_frame(0x82, message) + masked_frame(0x83, "x"), message, 1002},
        {"a large message, a small one and the page's Close",
         masked_frame(0x82, large) + masked_frame(0x82, small) + masked_frame(0x88, "\x03\xe8"),
         large + small, 1000},
    };
    const AdbBehaviour echo{"echoes"};
    for (const auto& c : cases) {
        for (int attempt = 0; attempt < TRIES && !HasFailure(); ++attempt) {
            SCOPED_TRACE(std::string(c.name) + ", try " + std::to_string(attempt));
            auto page = open_plain_page();
            ASSERT_TRUE(page.has_value());
            auto peer = adb.accept();
            ASSERT_TRUE(peer.has_value());
            auto served = std::async(std::launch::async, [&] { return serve_adb(*peer, echo); });
            ASSERT_TRUE(page->write(c.page_sends));

            // Frames until the end of the stream, which the bridge sends right after its Close.
            std::vector<ServerFrame> frames;
            while (auto frame = read_server_frame(*page, PROMPTLY)) {
                frames.push_back(std::move(*frame));
            }
            page.reset();
            ASSERT_FALSE(frames.empty());
            EXPECT_TRUE(frames.back().is_close())
                << "a frame of opcode " << unsigned{frames.back().opcode()}
                << " followed the Close frame";
            std::string echoed;
            for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
                EXPECT_EQ(frames[i].first_byte, 0x82) << "frame " << i << " of " << frames.size();
                echoed += frames[i].payload;
            }
            const auto close = std::find_if(frames.begin(), frames.end(),
                                            [](const auto& frame) { return frame.is_close(); });
            ASSERT_NE(close, frames.end());
            EXPECT_EQ(close->close_code(), c.close_code);
            // What reached the page is the ADB server's answer so far, and nothing else.
            EXPECT_TRUE(c.adb_receives.starts_with(echoed));

            const auto transcript = served.get();
            EXPECT_TRUE(transcript.received == c.adb_receives)
                << transcript.received.size() << " of " << c.adb_receives.size() << " bytes";
            EXPECT_EQ(transcript.input_end, 0) << std::strerror(transcript.input_end);
            EXPECT_EQ(transcript.send_error, 0) << std::strerror(transcript.send_error);
        }
    }
    EXPECT_EQ(velmo.diagnostics(), "");
}

// After the page's Close has been answered, what the ADB server still sends can no longer be
// delivered; the session goes on regardless until every byte the page sent before its Close has
// reached the ADB server, followed by the end of the stream, and until the ADB server has closed
// its side (it may still send meanwhile). Tried many times: the page's Close races the ADB server's
// bytes.
TEST_F(RelayTest, EveryByteThePageSentBeforeItsCloseReachesTheAdbServer) {
    constexpr int TRIES = 30;
    const auto large = pattern_bytes(256 * 1024, 9);
    const auto small = pattern_bytes(12, 10);
    const auto page_sends =
        masked_frame(0x82, large) + masked_frame(0x82, small) + masked_frame(0x88, "\x03\xe8");
    const AdbBehaviour servers[] = {
        {.name = "an ADB server that echoes", .late = 256 * 1024},
        {.name = "an ADB server that echoes and reads slowly",
         .piece = 2048,
         .pause = 300us,
         .late = 256 * 1024},
        {.name = "an ADB server that sends of its own and reads slowly",
         .echo = false,
         .piece = 4096,
         .pause = 300us,
         .own = 2 * MiB,
         .late = 256 * 1024},
    };
    for (const auto& server : servers) {
        for (int attempt = 0; attempt < TRIES && !HasFailure(); ++attempt) {
            SCOPED_TRACE(std::string(server.name) + ", try " + std::to_string(attempt));
            auto page = open_plain_page();
            ASSERT_TRUE(page.has_value());
            auto peer = adb.accept();
            ASSERT_TRUE(peer.has_value());
            auto served = std::async(std::launch::async, [&] { return serve_adb(*peer, server); });
            ASSERT_TRUE(page->write(page_sends));
            // The page leaves as soon as its Close has been answered, whatever it has not read.
            std::optional<ServerFrame> frame;
            do {
                frame = read_server_frame(*page);
            } while (frame && !frame->is_close());
            ASSERT_TRUE(frame.has_value()) << "no Close frame";
            EXPECT_EQ(frame->close_code(), 1000u);
            page.reset();

            const auto transcript = served.get();
            EXPECT_TRUE(transcript.received == large + small)
                << transcript.received.size() << " of " << large.size() + small.size() << " bytes";
            EXPECT_EQ(transcript.input_end, 0) << std::strerror(transcript.input_end);
            EXPECT_EQ(transcript.send_error, 0) << std::strerror(transcript.send_error);
        }
    }
    EXPECT_EQ(velmo.diagnostics(), "");
}

TEST_F(RelayTest, SessionsAtOnceEachHaveTheirOwnConnection) {
    constexpr int PAGES = 6;
    std::vector<Session> sessions;
    for (int i = 0; i < PAGES; ++i) {
        sessions.push_back(open_session());
        ASSERT_TRUE(sessions.back().peer.has_value());
    }
    for (int i = 0; i < PAGES; ++i) {
        ASSERT_FALSE(sessions[i].page->send_binary("from page " + std::to_string(i)));
    }
    for (int i = 0; i < PAGES; ++i) {
        const auto expected = "from page " + std::to_string(i);
        EXPECT_EQ(sessions[i].peer->read(expected.size()), expected);
        ASSERT_TRUE(sessions[i].peer->write("to page " + std::to_string(i)));
    }
    for (int i = 0; i < PAGES; ++i) {
        EXPECT_EQ(sessions[i].page->receive().payload, "to page " + std::to_string(i));
    }

    // Closing one leaves the others as they were.
    EXPECT_FALSE(sessions[0].page->close());
    EXPECT_TRUE(sessions[0].peer->reads_end_of_stream());
    for (int i = 1; i < PAGES; ++i) {
        ASSERT_FALSE(sessions[i].page->send_binary("still here"));
        EXPECT_EQ(sessions[i].peer->read(10), "still here");
        ASSERT_TRUE(sessions[i].peer->write("still there"));
        EXPECT_EQ(sessions[i].page->receive().payload, "still there");
    }
}

TEST_F(RelayTest, WriteFailureToThePageAbandonsTheSession) {
    auto [page, peer] = open_session();
    ASSERT_TRUE(peer.has_value());
    // The page vanishes without a closing handshake while the ADB server keeps sending.
    page.reset();
    const auto chunk = pattern_bytes(MiB, 3);
    bool writing = true;
    for (int i = 0; i < 64 && writing; ++i) {
        writing = peer->write(chunk);
    }
    // Abandoned: the relay dropped the ADB connection as well, and said why.
    EXPECT_FALSE(writing);
    EXPECT_TRUE(velmo.wait_for_error("relay session 127.0.0.1:")) << velmo.standard_error();
    EXPECT_NE(velmo.standard_error().find("sending a message to the page failed"),
              std::string::npos);
}

// No server listens on 5037, and there is no "adb" on PATH nor beside the program.
class RelayWithoutAdbTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(velmo.wait_for_port()) << velmo.standard_error(); }

    VelmoProcess velmo{{.arguments = {"--auto-run"}, .environment = {{"PATH", "/nonexistent"}}}};
    asio::io_context io;
};

TEST_F(RelayWithoutAdbTest, WebSocketIsDroppedWithoutCloseFrameAndTheServerGoesOn) {
    EXPECT_TRUE(velmo.wait_for_error(
        "adb startup probe: no ADB server is running and none could be started: \"adb\" not "
        "found on PATH; no \"adb\" beside the program ("))
        << velmo.standard_error();
    BridgePage page(io);
    ASSERT_FALSE(page.open());
    const auto end = page.receive();
    // An end without a closing handshake (a browser reports 1006).
    EXPECT_TRUE(end.ec) << "a message arrived";
    EXPECT_NE(end.ec, websocket::error::closed) << end.ec.message();
    EXPECT_TRUE(velmo.wait_for_error("relay session 127.0.0.1:")) << velmo.standard_error();
    EXPECT_NE(velmo.standard_error().find(": connecting to the ADB server failed: "),
              std::string::npos);

    const auto ping = http_request("GET", "/bridge/ping");
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(ping->status, 200u);
}

}  // namespace
}  // namespace velmo::testing
