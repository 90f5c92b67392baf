// The HTTP/1.1 request path: parsing, the bridge routes and their origin checks, the refusals, the
// stand-in proxy's replies and their serialization, and any WebSocket the bytes manage to open.
#include <cstdio>
#include <cstdlib>

#include <string_view>

#include "connection_driver.h"
#include "server/http2_session.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velmo::fuzz::prepare_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto received = velmo::fuzz::serve_client_bytes({}, {data, size});
    // Bytes that do not open with the HTTP/2 preface are answered in HTTP/1 or not at all.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (!input.starts_with(velmo::HTTP2_PREFACE) && !received.empty() &&
        !received.starts_with("HTTP/1.")) {
        std::fprintf(stderr, "the answer does not start with an HTTP/1 status line\n");
        std::abort();
    }
    return 0;
}
