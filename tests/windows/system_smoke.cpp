// Checks the Windows forms of the system helpers under wine: the server's accept (AcceptEx into a
// socket of our own), sockets that no child process inherits, a look at the next byte, a gathered
// send that never waits, the drain, an exclusive listener, the read buffer's pages and the
// handshake's digest. Exits 0 when all hold; otherwise prints one line per failure and exits 1.
#include <windows.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/descriptor_limit.h"
#include "base/memory_release.h"
#include "base/page_memory.h"
#include "base/process_setup.h"
#include "base/sha1.h"
#include "base/socket_io.h"
#include "server/accept.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

int failures = 0;

// A failed check is counted and the run goes on, so one run can report several failures. A caller
// whose later steps need the result has to test it again and leave by itself.
void check(bool holds, const char* what) {
    if (!holds) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    }
}

bool is_inheritable(velmo::NativeSocket socket) {
    DWORD flags = 0;
    // A handle that cannot be queried counts as inheritable, so an invalid socket fails the check
    // instead of passing it.
    return !GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags) ||
           (flags & HANDLE_FLAG_INHERIT) != 0;
}

void check_digest_and_pages() {
    const auto digest =
        velmo::sha1_digest("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    check(velmo::encode_base64(digest) == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "RFC 6455 accept token");

    constexpr std::size_t SIZE = 1024 * 1024;
    // 16 KiB is a whole number of 4 KiB pages, so the discard below starts on a page boundary.
    constexpr std::size_t KEPT = 16 * 1024;
    const auto pages = velmo::map_pages(SIZE);
    check(pages.has_value(), "mapping pages");
    if (!pages) {
        return;
    }
    const std::span<std::byte> bytes(*pages, SIZE);
    check(std::ranges::all_of(bytes, [](std::byte b) { return b == std::byte{0}; }),
          "fresh pages are zero");
    // The fill is non-zero, so the zeros expected after the discard cannot be left over from the
    // fresh mapping.
    std::ranges::fill(bytes, std::byte{0x5a});
    check(velmo::discard_pages(bytes.data() + KEPT, SIZE - KEPT), "discarding pages");
    // Byte 16383 is the last one before the discarded range; it would change if the discard
    // reached back into the kept page.
    check(bytes[KEPT - 1] == std::byte{0x5a}, "kept pages keep their bytes");
    check(std::ranges::all_of(bytes.subspan(KEPT), [](std::byte b) { return b == std::byte{0}; }),
          "discarded pages are zero again");
    // This write would fault if discarding had left the last page without usable memory behind it.
    bytes.back() = std::byte{1};
    check(bytes.back() == std::byte{1}, "discarded pages are writable");
    velmo::unmap_pages(bytes.data(), SIZE);
}

// Runs on io, while main runs other_loop on a second thread. Both are held by reference and must
// outlive the coroutine.
asio::awaitable<void> check_sockets(asio::io_context& io, asio::io_context& other_loop) {
    tcp::acceptor acceptor(io);
    auto ec = velmo::open_acceptor(acceptor, tcp::v4());
    check(!ec, "opening the acceptor");
    // Port 0 lets the system pick a free port; local_endpoint() supplies the real one to the rival
    // and the client.
    acceptor.bind({asio::ip::make_address_v4("127.0.0.1"), 0}, ec);
    check(!ec, "binding the acceptor");
    acceptor.listen(16, ec);
    check(!ec && !velmo::prepare_for_accepting(acceptor), "listening");
    check(!is_inheritable(acceptor.native_handle()), "the listener is not inherited");

    // A second listener on the same port is refused, as a second copy of the program must be.
    tcp::acceptor rival(io);
    // The result is not tested here: if opening failed, the bind would report some error other
    // than address_in_use and the check below would fail.
    velmo::open_acceptor(rival, tcp::v4());
    rival.bind(acceptor.local_endpoint(), ec);
    check(ec == asio::error::address_in_use, "a second listener on the port is refused");

    tcp::socket client(io);
    // Nothing waits for this connect directly; it progresses on io while the coroutine is
    // suspended in the accept.
    client.async_connect(acceptor.local_endpoint(), [](error_code) {});
    auto accepted = co_await velmo::accept_connection(acceptor, other_loop);
    check(accepted.has_value(), "accepting a connection");
    if (!accepted) {
        std::printf("accept: %s\n", accepted.error().message().c_str());
        co_return;
    }
    auto& peer = *accepted;
    const auto socket = peer.native_handle();
    check(!is_inheritable(socket), "the accepted socket is not inherited");
    // After AcceptEx, Windows reports the peer's address only once SO_UPDATE_ACCEPT_CONTEXT is set
    // on the new socket, so this covers that step too.
    check(peer.remote_endpoint(ec) == client.local_endpoint() && !ec,
          "the accepted socket knows its peer");

    check(velmo::peek_socket(socket) == velmo::Peek::nothing, "peek: nothing sent");
    asio::write(client, asio::buffer(std::string_view("xyz")));
    check(velmo::wait_for_input(socket, 5000ms), "waiting for input");
    check(velmo::peek_socket(socket) == velmo::Peek::data, "peek: data");
    check(velmo::peek_socket(socket) == velmo::Peek::data, "peek takes nothing");
    // Two bytes of room against three sent: "xy" is dropped and "z" stays queued for the loop's
    // read further down.
    std::array<std::byte, 2> scratch;
    check(velmo::discard_input(socket, scratch) == velmo::Peek::data, "discard: data");

    // The empty middle piece checks that a zero-length buffer does not end the gathering early: 2
    // + 0 + 2 = 4 bytes.
    const std::array<std::string_view, 3> texts = {"ab", "", "cd"};
    std::array<std::span<const std::byte>, 3> pieces;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        pieces[i] = std::as_bytes(std::span(texts[i]));
    }
    const auto sent = velmo::send_without_waiting(socket, pieces);
    check(sent && *sent == 4, "gathered send");
    std::array<char, 4> received;
    asio::read(client, asio::buffer(received), ec);
    check(!ec && std::string_view(received.data(), 4) == "abcd", "gathered send in order");

    // The loop's own reads still work on the socket the send made non-blocking.
    std::array<char, 1> rest;
    const auto [read_ec, n] =
        co_await peer.async_read_some(asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
    check(!read_ec && n == 1 && rest[0] == 'z', "the loop reads after the send");

    // Only the client's sending side closes. The "z" has been read by now, so the end of the
    // stream is the next thing the server's socket can report.
    client.shutdown(tcp::socket::shutdown_send, ec);
    check(velmo::wait_for_input(socket, 5000ms), "waiting for the end");
    check(velmo::peek_socket(socket) == velmo::Peek::ended, "peek: ended");
    check(velmo::discard_input(socket, scratch) == velmo::Peek::ended, "discard: ended");
}

}  // namespace

int main() {
    velmo::prepare_process();
    check(!velmo::descriptor_limit(), "no descriptor limit");
    check(!velmo::raise_descriptor_limit(), "raising no limit succeeds");
    velmo::release_free_memory();
    check_digest_and_pages();

    // This is a bare handle with no owning object, so it has to be closed by hand.
    const auto socket = velmo::open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    check(socket && !is_inheritable(*socket), "an opened socket is not inherited");
    if (socket) {
        velmo::close_socket(*socket);
    }

    asio::io_context io;
    asio::io_context other_loop;
    // Without the guard other_loop.run() would return at once, as the loop has no work before the
    // accept uses it.
    auto guard = asio::make_work_guard(other_loop);
    std::thread other([&] { other_loop.run(); });
    asio::co_spawn(io, check_sockets(io, other_loop),
                   [](std::exception_ptr failure) { check(!failure, "the socket checks threw"); });
    io.run_for(30s);
    guard.reset();
    // The thread must be joined before the contexts go out of scope, and destroying a joinable
    // std::thread would terminate the program.
    other_loop.stop();
    other.join();
    if (failures == 0) {
        std::printf("all checks hold\n");
    }
    return failures == 0 ? 0 : 1;
}
