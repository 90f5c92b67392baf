// A plain TCP client for black-box tests: sends exactly the bytes a test writes and parses what
// comes back, each step bounded in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmo::testing {

struct HttpResponse {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;

    // The first value of a field (name compared ignoring case), if present.
    std::optional<std::string> field(std::string_view name) const;
    std::vector<std::string> all(std::string_view name) const;
};

class RawConnection {
  public:
    // Connects to 127.0.0.1:port.
    explicit RawConnection(unsigned short port = 15037);
    ~RawConnection();

    bool send(std::string_view bytes);
    // Reads one response; `head_request` says the response to a HEAD request carries no body.
    std::optional<HttpResponse> read_response(
        std::chrono::milliseconds timeout = std::chrono::seconds(5), bool head_request = false);
    // True when the peer closes the connection (reading end of stream) within the time-out.
    bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Whatever bytes have arrived and not been parsed yet, after waiting up to `timeout` for at
    // least one.
    std::string read_some(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    int native_handle() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// One request on a fresh connection: "METHOD target HTTP/1.1", the given extra header lines, then
// the body.
std::optional<HttpResponse> http_request(std::string_view method, std::string_view target,
                                         const std::vector<std::string>& header_lines = {},
                                         std::string_view body = {}, unsigned short port = 15037);

// One HTTP/2 frame: its 9-byte head (length, type, flags, stream) and the payload.
std::string http2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                        std::string_view payload);

}  // namespace velmo::testing
