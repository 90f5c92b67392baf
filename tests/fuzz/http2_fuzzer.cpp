// The HTTP/2 server session: the fuzzer's bytes are the frames that follow the client's preface.
#include "connection_driver.h"
#include "server/http2_session.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velmo::fuzz::prepare_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmo::fuzz::serve_client_bytes(velmo::HTTP2_PREFACE, {data, size});
    return 0;
}
