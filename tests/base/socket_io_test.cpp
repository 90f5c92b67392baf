// The socket calls past the event loop, over real loopback connections: what a look at the next
// byte reports for each way a peer can act, a gathered send that never waits nor raises a signal,
// and sockets that no child process inherits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/posix_socket.h"
#include "base/socket_io.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

// One end of a connection, closed with the test.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int fd) : fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { close(); }
    void close() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

// A connected pair over 127.0.0.1: `near` is the end the helpers are tried on.
struct Connection {
    Descriptor near{-1};
    Descriptor far{-1};

    Connection() {
        Descriptor listener(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{
            .sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(::listen(listener.fd, 1), 0);
        EXPECT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
        far.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(far.fd, reinterpret_cast<sockaddr*>(&address), size), 0);
        // Accepted as the server accepts, which on macOS is what keeps a send from raising
        // SIGPIPE.
        const auto accepted = accept_socket(listener.fd);
        EXPECT_TRUE(accepted) << accepted.error().message();
        near.fd = accepted.value_or(-1);
    }

    void far_sends(std::string_view bytes) {
        ASSERT_EQ(::send(far.fd, bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Closes the far end with a reset instead of an orderly end.
    void far_resets() {
        const linger abort{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(far.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        far.close();
    }

    // Waits (bounded) until what the far end did has reached the near end.
    void await_arrival() {
        pollfd readable{.fd = near.fd, .events = POLLIN};
        ASSERT_EQ(::poll(&readable, 1, 5000), 1);
    }
};

TEST(PeekSocket, TellsWhatTheNextReadWouldGiveWithoutTakingIt) {
    const struct {
        const char* peer;
        void (*act)(Connection&);
        Peek expected;
        std::string_view left_to_read;
    } cases[] = {
        {"sent nothing", [](Connection&) {}, Peek::nothing, ""},
        {"sent a byte", [](Connection& c) { c.far_sends("x"); }, Peek::data, "x"},
        {"sent bytes and left",
         [](Connection& c) {
             c.far_sends("xy");
             c.far.close();
         },
         Peek::data, "xy"},
        {"shut its sending side", [](Connection& c) { ::shutdown(c.far.fd, SHUT_WR); }, Peek::ended,
         ""},
        {"reset the connection", [](Connection& c) { c.far_resets(); }, Peek::ended, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer);
        Connection connection;
        c.act(connection);
        if (c.expected != Peek::nothing) {
            connection.await_arrival();
        }
        EXPECT_EQ(peek_socket(connection.near.fd), c.expected);
        // A second look sees the same: the first took nothing.
        EXPECT_EQ(peek_socket(connection.near.fd), c.expected);
        if (!c.left_to_read.empty()) {
            std::array<char, 8> bytes;
            const auto n = ::recv(connection.near.fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
            EXPECT_EQ(std::string_view(bytes.data(), n > 0 ? n : 0), c.left_to_read);
        }
    }
}

TEST(DiscardInput, DropsWhatArrivedThenWaitsForNothingAndSeesTheEnd) {
    Connection connection;
    EXPECT_TRUE(wait_for_input(connection.near.fd, 10ms)) << "a wait that runs out is no failure";
    connection.far_sends("12345");
    connection.await_arrival();
    std::array<std::byte, 2> scratch;
    std::vector<Peek> seen;
    for (int i = 0; i < 4; ++i) {
        seen.push_back(discard_input(connection.near.fd, scratch));
    }
    EXPECT_EQ(seen, (std::vector{Peek::data, Peek::data, Peek::data, Peek::nothing}));
    ::shutdown(connection.far.fd, SHUT_WR);
    EXPECT_TRUE(wait_for_input(connection.near.fd, 5s));
    EXPECT_EQ(discard_input(connection.near.fd, scratch), Peek::ended);
}

std::vector<std::span<const std::byte>> pieces_of(const std::vector<std::string>& texts) {
    std::vector<std::span<const std::byte>> pieces;
    for (const auto& text : texts) {
        pieces.push_back(std::as_bytes(std::span(text)));
    }
    return pieces;
}

TEST(SendWithoutWaiting, GathersThePiecesInOrderUpToTheLimit) {
    Connection connection;
    const std::vector<std::string> texts = {"ab", "", "cde", "f", "g", "h", "i", "j", "k", "l"};
    const auto sent = send_without_waiting(connection.near.fd, pieces_of(texts));
    ASSERT_TRUE(sent) << sent.error().message();
    // The first SEND_PIECES_LIMIT pieces, nothing of the rest.
    EXPECT_EQ(*sent, 10u);
    std::array<char, 32> bytes;
    std::string received;
    while (received.size() < *sent) {
        const auto n = ::recv(connection.far.fd, bytes.data(), bytes.size(), 0);
        ASSERT_GT(n, 0);
        received.append(bytes.data(), n);
    }
    EXPECT_EQ(received, "abcdefghij");
}

TEST(SendWithoutWaiting, TakesNothingFromAFullConnectionWithoutFailing) {
    Connection connection;
    const std::vector<std::string> texts = {std::string(64 * 1024, 'x')};
    // Loopback buffers hold a few MiB at most: far fewer rounds than this fill them.
    for (int round = 0; round < 4096; ++round) {
        const auto sent = send_without_waiting(connection.near.fd, pieces_of(texts));
        ASSERT_TRUE(sent) << sent.error().message();
        if (*sent == 0) {
            return;
        }
    }
    FAIL() << "the connection never filled";
}

TEST(SendWithoutWaiting, FailsWithAnErrorRatherThanASignalOnceThePeerHasGone) {
    // This test program leaves SIGPIPE at its default, which ends the process.
    Connection connection;
    connection.far_resets();
    connection.await_arrival();
    const std::vector<std::string> texts = {"late"};
    // The first send may meet the reset, the next the closed pipe.
    for (int round = 0; round < 3; ++round) {
        const auto sent = send_without_waiting(connection.near.fd, pieces_of(texts));
        if (!sent) {
            EXPECT_TRUE(sent.error() == std::errc::connection_reset ||
                        sent.error() == std::errc::broken_pipe)
                << sent.error().message();
        }
    }
    const auto sent = send_without_waiting(connection.near.fd, pieces_of(texts));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), std::errc::broken_pipe);
}

TEST(OpenSocket, GivesAWorkingSocketThatChildProcessesDoNotInherit) {
    const auto socket = open_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(socket) << socket.error().message();
    EXPECT_NE(::fcntl(*socket, F_GETFD) & FD_CLOEXEC, 0);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    EXPECT_EQ(::bind(*socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close_socket(*socket);
    EXPECT_EQ(::fcntl(*socket, F_GETFD), -1) << "closed";

    const auto refused = open_socket(AF_INET, SOCK_STREAM, IPPROTO_UDP);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::protocol_not_supported);
}

TEST(AcceptSocket, WaitsForNothingAndGivesAConnectionThatChildProcessesDoNotInherit) {
    Descriptor listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(listener.fd, 1), 0);
    ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    ::fcntl(listener.fd, F_SETFL, ::fcntl(listener.fd, F_GETFL) | O_NONBLOCK);

    const auto none = accept_socket(listener.fd);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), std::errc::resource_unavailable_try_again);

    Descriptor far(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(::connect(far.fd, reinterpret_cast<sockaddr*>(&address), size), 0);
    const auto accepted = accept_socket(listener.fd);
    ASSERT_TRUE(accepted) << accepted.error().message();
    Descriptor near(*accepted);
    EXPECT_NE(::fcntl(near.fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(::send(far.fd, "x", 1, 0), 1);
    char byte = 0;
    EXPECT_EQ(::recv(near.fd, &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'x');
}

}  // namespace
}  // namespace velmo
