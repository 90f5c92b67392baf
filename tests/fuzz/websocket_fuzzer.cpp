// The relay's page-to-ADB direction: after a valid opening handshake, the fuzzer's bytes are the
// page's WebSocket frames. Binary payloads reach the stand-in ADB server, which echoes them back
// through the other direction.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "connection_driver.h"

namespace {

constexpr std::string_view HANDSHAKE =
    "GET /bridge HTTP/1.1\r\n"
    "Host: 127.0.0.1:15037\r\n"
    "Origin: https://app.velmo.dev\r\n"
    "Connection: Upgrade\r\n"
    "Upgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "\r\n";
constexpr std::string_view SWITCHING = "HTTP/1.1 101 ";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velmo::fuzz::prepare_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto received = velmo::fuzz::serve_client_bytes(HANDSHAKE, {data, size});
    // The handshake is answered whatever follows it.
    if (!received.starts_with(SWITCHING)) {
        std::fprintf(stderr, "the handshake was not accepted\n");
        std::abort();
    }
    return 0;
}
