// curl as an HTTP/2 client of the bridge, for tests that want a real client's judgement of the
// server's frames.
#pragma once

#include <string>

#include "support/http_client.h"

namespace velmo::testing {

// An answer as `curl -i` prints it, with curl's exit status (92 for a stream it had to reject) and
// its whole output, which say what went wrong when a test fails.
struct CurlAnswer : HttpResponse {
    // The protocol of the status line ("HTTP/2").
    std::string version;
    int exit_status = -1;
    std::string output;
};

// Runs curl over HTTP/2 without TLS (prior knowledge) with `options`, the URL among them. The body
// is curl's own error text when no answer came.
CurlAnswer curl_h2(const std::string& options);

}  // namespace velmo::testing
