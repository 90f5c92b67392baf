#include "support/relay_peers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "support/velmo_process.h"

namespace velmo::testing {

namespace {

using tcp = asio::ip::tcp;

// Waits until `descriptor` is readable (or has hung up) or `deadline` has passed.
bool readable_before(int descriptor, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) {
        return false;
    }
    pollfd waiting{.fd = descriptor, .events = POLLIN};
    return ::poll(&waiting, 1, static_cast<int>(left.count())) == 1;
}

}  // namespace

BridgePage::BridgePage(asio::io_context& io) : io_(io), socket_(io) {
    socket_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) {
            pongs_.emplace_back(payload);
        }
    });
    socket_.read_message_max(64 * 1024 * 1024);
}

beast::error_code BridgePage::open(unsigned short port) {
    return run_until_done(
        io_, [](auto& socket, unsigned short port) -> asio::awaitable<beast::error_code> {
            const tcp::endpoint bridge(asio::ip::make_address_v4("127.0.0.1"), port);
            auto [ec] = co_await socket.next_layer().async_connect(
                bridge, asio::as_tuple(asio::use_awaitable));
            if (!ec) {
                std::tie(ec) =
                    co_await socket.async_handshake("127.0.0.1:" + std::to_string(port), "/bridge",
                                                    asio::as_tuple(asio::use_awaitable));
            }
            co_return ec;
        }(socket_, port));
}

beast::error_code BridgePage::send_binary(const std::string& payload) {
    socket_.binary(true);
    return run_until_done(
        io_,
        [](auto& socket, const std::string& payload) -> asio::awaitable<beast::error_code> {
            auto [ec, n] = co_await socket.async_write(asio::buffer(payload),
                                                       asio::as_tuple(asio::use_awaitable));
            co_return ec;
        }(socket_, payload),
        20s);
}

beast::error_code BridgePage::send_text(const std::string& payload) {
    socket_.text(true);
    return run_until_done(
        io_, [](auto& socket, const std::string& payload) -> asio::awaitable<beast::error_code> {
            auto [ec, n] = co_await socket.async_write(asio::buffer(payload),
                                                       asio::as_tuple(asio::use_awaitable));
            co_return ec;
        }(socket_, payload));
}

beast::error_code BridgePage::ping(const std::string& payload) {
    return run_until_done(
        io_, [](auto& socket, const std::string& payload) -> asio::awaitable<beast::error_code> {
            auto [ec] = co_await socket.async_ping(websocket::ping_data(payload),
                                                   asio::as_tuple(asio::use_awaitable));
            co_return ec;
        }(socket_, payload));
}

BridgePage::Message BridgePage::receive(std::chrono::milliseconds timeout) {
    return run_until_done(
        io_,
        [](auto& socket, auto& buffer) -> asio::awaitable<Message> {
            buffer.clear();
            auto [ec, n] = co_await socket.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            co_return Message{ec, socket.got_binary(), beast::buffers_to_string(buffer.data())};
        }(socket_, buffer_),
        timeout);
}

std::vector<BridgePage::Message> BridgePage::receive_bytes(std::size_t total,
                                                           std::chrono::milliseconds timeout) {
    std::vector<Message> messages;
    std::size_t received = 0;
    while (received < total) {
        messages.push_back(receive(timeout));
        if (messages.back().ec) {
            break;
        }
        received += messages.back().payload.size();
    }
    return messages;
}

beast::error_code BridgePage::close(websocket::close_code code) {
    return run_until_done(
        io_, [](auto& socket, websocket::close_code code) -> asio::awaitable<beast::error_code> {
            auto [ec] = co_await socket.async_close(code, asio::as_tuple(asio::use_awaitable));
            co_return ec;
        }(socket_, code));
}

PlainPeer::~PlainPeer() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

bool PlainPeer::write(const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const auto n =
            ::send(descriptor_, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

std::string PlainPeer::read(std::size_t size, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string bytes(size, '\0');
    std::size_t received = 0;
    while (received < size && readable_before(descriptor_, deadline)) {
        const auto n = ::recv(descriptor_, bytes.data() + received, size - received, 0);
        if (n <= 0) {
            break;
        }
        received += static_cast<std::size_t>(n);
    }
    bytes.resize(received);
    return bytes;
}

bool PlainPeer::reads_end_of_stream(std::chrono::milliseconds timeout) {
    char byte;
    return readable_before(descriptor_, std::chrono::steady_clock::now() + timeout) &&
           ::recv(descriptor_, &byte, 1, 0) == 0;
}

void PlainPeer::shutdown_send() {
    ::shutdown(descriptor_, SHUT_WR);
}

StandInAdbServer::StandInAdbServer() : descriptor_(listen_on_loopback(5037)) {
    if (descriptor_ < 0) {
        throw std::runtime_error(std::string("the stand-in cannot listen on 127.0.0.1:5037: ") +
                                 std::strerror(errno));
    }
}

StandInAdbServer::~StandInAdbServer() {
    ::close(descriptor_);
}

std::optional<PlainPeer> StandInAdbServer::accept(std::chrono::milliseconds timeout) {
    if (!readable_before(descriptor_, std::chrono::steady_clock::now() + timeout)) {
        return std::nullopt;
    }
    const int connection = ::accept4(descriptor_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
        return std::nullopt;
    }
    return PlainPeer(connection);
}

std::optional<PlainPeer> open_plain_page(unsigned short port) {
    PlainPeer page(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in bridge{.sin_family = AF_INET, .sin_port = htons(port)};
    bridge.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(page.descriptor(), reinterpret_cast<const sockaddr*>(&bridge), sizeof bridge) !=
        0) {
        return std::nullopt;
    }
    const std::string request = "GET /bridge HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    if (!page.write(request)) {
        return std::nullopt;
    }
    // Byte by byte, so that nothing after the answer's head is taken from the connection.
    std::string answer;
    while (!answer.ends_with("\r\n\r\n")) {
        const auto byte = page.read(1);
        if (byte.empty()) {
            return std::nullopt;
        }
        answer += byte;
    }
    if (!answer.starts_with("HTTP/1.1 101 ")) {
        return std::nullopt;
    }
    return page;
}

std::string masked_frame(std::uint8_t first_byte, const std::string& payload) {
    constexpr std::uint8_t MASK_BIT = 0x80;
    const std::uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::string frame;
    frame += static_cast<char>(first_byte);
    if (payload.size() < 126) {
        frame += static_cast<char>(MASK_BIT | payload.size());
    } else if (payload.size() <= 0xffff) {
        frame += static_cast<char>(MASK_BIT | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size());
    } else {
        frame += static_cast<char>(MASK_BIT | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame += static_cast<char>(std::uint64_t{payload.size()} >> shift);
        }
    }
    frame.append(reinterpret_cast<const char*>(key), sizeof key);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        frame += static_cast<char>(payload[i] ^ key[i % 4]);
    }
    return frame;
}

std::optional<ServerFrame> read_server_frame(PlainPeer& page, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto left = [deadline] {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()),
                        0ms);
    };
    const auto head = page.read(2, left());
    if (head.size() < 2) {
        return std::nullopt;
    }
    ServerFrame frame{.first_byte = static_cast<std::uint8_t>(head[0])};
    std::uint64_t size = static_cast<std::uint8_t>(head[1]) & 0x7f;
    if (size >= 126) {
        const auto extended = page.read(size == 126 ? 2 : 8, left());
        if (extended.size() < (size == 126 ? 2u : 8u)) {
            return std::nullopt;
        }
        size = 0;
        for (const char byte : extended) {
            size = size << 8 | static_cast<std::uint8_t>(byte);
        }
    }
    frame.payload = page.read(size, left());
    if (frame.payload.size() < size) {
        return std::nullopt;
    }
    return frame;
}

void expect_version_answer(asio::io_context& io) {
    BridgePage page(io);
    ASSERT_FALSE(page.open());
    ASSERT_FALSE(page.send_binary("000chost:version"));
    std::string answer;
    for (const auto& message : page.receive_bytes(12)) {
        ASSERT_FALSE(message.ec) << message.ec.message();
        EXPECT_TRUE(message.binary);
        answer += message.payload;
    }
    ASSERT_EQ(answer.size(), 12u) << answer;
    EXPECT_EQ(answer.substr(0, 8), "OKAY0004");
    EXPECT_EQ(answer.substr(8).find_first_not_of("0123456789abcdef"), std::string::npos) << answer;
    const auto end = page.receive();
    EXPECT_EQ(end.ec, websocket::error::closed) << end.ec.message();
    EXPECT_EQ(page.close_code(), websocket::close_code::none);
}

std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}

}  // namespace velmo::testing
