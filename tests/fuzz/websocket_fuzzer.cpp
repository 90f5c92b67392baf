// The relay's page-to-ADB direction: after a valid opening handshake, the fuzzer's bytes are the
// page's WebSocket frames. Binary payloads reach the stand-in ADB server, which echoes them back
// through the other direction.
#include <cstdint>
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

// Whether a frame starts after the bridge's Close frame in what it sent after its 101 answer: an
// endpoint sends nothing after its Close (RFC 6455, 5.5.1). The bridge's frames are unmasked.
bool frame_follows_close(std::string_view frames) {
    while (frames.size() >= 2) {
        const auto opcode = static_cast<std::uint8_t>(frames[0]) & 0x0f;
        std::uint64_t size = static_cast<std::uint8_t>(frames[1]) & 0x7f;
        std::size_t head = 2;
        if (size >= 126) {
            head += size == 126 ? 2 : 8;
            if (frames.size() < head) {
                return false;
            }
            size = 0;
            for (std::size_t i = 2; i < head; ++i) {
                size = size << 8 | static_cast<std::uint8_t>(frames[i]);
            }
        }
        if (frames.size() - head < size) {
            return false;
        }
        frames.remove_prefix(head + size);
        if (opcode == 0x8) {
            return !frames.empty();
        }
    }
    return false;
}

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
    if (const auto end_of_head = received.find("\r\n\r\n");
        end_of_head != std::string::npos &&
        frame_follows_close(std::string_view(received).substr(end_of_head + 4))) {
        std::fprintf(stderr, "a frame followed the bridge's Close frame\n");
        std::abort();
    }
    return 0;
}
