#include "connection_driver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "server/detect_session.h"
#include "server/routes.h"

namespace velmo::fuzz {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Enough for every answer a target's longest input can draw; more means a server that keeps
// sending.
constexpr std::size_t RECEIVED_LIMIT = 16 * 1024 * 1024;
constexpr std::size_t READ_SIZE = 64 * 1024;

// The program's own route table, built once: the same origins as a run without overrides.
const std::shared_ptr<const BridgeRoutes>& routes() {
    static const auto table = [] {
        auto policy = build_origin_policy(configured_origins());
        if (!policy) {
            std::fprintf(stderr, "fuzz driver: %s\n", policy.error().c_str());
            std::abort();
        }
        return std::make_shared<const BridgeRoutes>(
            BridgeRoutes{std::make_shared<const OriginPolicy>(std::move(*policy))});
    }();
    return table;
}

asio::awaitable<void> send_all(tcp::socket& client, std::string_view prefix,
                               std::span<const std::uint8_t> input) {
    const std::array<asio::const_buffer, 2> bytes{asio::buffer(prefix),
                                                  asio::buffer(input.data(), input.size())};
    // A server that stops reading, for example after refusing a request, fails this write: the rest
    // of the input is simply not delivered, as with a real client.
    co_await asio::async_write(client, bytes, asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    client.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> receive_all(tcp::socket& client, std::string& received) {
    // One buffer for every read of the process (inputs run one at a time): a fresh large block per
    // read would cost more page faults than the server's own work.
    static std::array<char, READ_SIZE> chunk;
    while (received.size() < RECEIVED_LIMIT) {
        auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk),
                                                       asio::as_tuple(asio::use_awaitable));
        received.append(chunk.data(), n);
        if (ec) {
            co_return;
        }
    }
    std::fprintf(stderr, "fuzz driver: the server sent more than %zu bytes\n", RECEIVED_LIMIT);
    std::abort();
}

}  // namespace

void prepare_process() {
    // As in the program: a write to a peer that has gone away fails instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    routes();
}

std::string serve_client_bytes(std::string_view prefix, std::span<const std::uint8_t> input) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::perror("fuzz driver: socketpair");
        std::abort();
    }
    std::string received;
    {
        // One loop per input, run by this thread alone, as a server worker runs its connections.
        asio::io_context loop(1);
        tcp::socket server_end(loop);
        tcp::socket client(loop);
        // A stream socket of another family is read, written and shut down like a TCP one; only the
        // peer's address differs, which the server uses for its diagnostics alone.
        server_end.assign(tcp::v4(), fds[0]);
        client.assign(tcp::v4(), fds[1]);
        // The connection's failures are values: an exception out of its task is a fault, and ends
        // the run as a crash.
        asio::co_spawn(loop, serve_connection(std::move(server_end), routes(), loop),
                       [](std::exception_ptr failure) {
                           if (failure) {
                               std::rethrow_exception(failure);
                           }
                       });
        asio::co_spawn(loop, send_all(client, prefix, input), asio::detached);
        asio::co_spawn(loop, receive_all(client, received), asio::detached);
        loop.run();
    }
    return received;
}

}  // namespace velmo::fuzz
