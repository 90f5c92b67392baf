// The checks a request head passes before any route sees it: where its body ends and which host it
// is for must be readable one way only. Whatever another reader in front of this server (a
// development proxy, a tunnel) could take differently is refused, never guessed, so that no request
// can hide inside another one's body. Pure functions of the head, each with a table of cases.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace velmo {

// The most a request head may hold, in either HTTP version: browsers send large cookie fields to
// the web app's pages, which the fallback route serves. For HTTP/1.1 it bounds the request line and
// header fields as read; for HTTP/2 the header list as RFC 9113 counts it (each field's name and
// value plus 32 bytes).
inline constexpr std::size_t REQUEST_HEADER_LIMIT = 64 * 1024;

// What the framing check reads of a parsed HTTP/1 request head.
struct RequestFraming {
    // 10 for HTTP/1.0, 11 for HTTP/1.1.
    unsigned version = 11;
    // The value of each Transfer-Encoding field line, in their order.
    std::vector<std::string_view> transfer_encoding;
    // Whether the HTTP layer reads the body as chunked.
    bool read_as_chunked = false;
    bool has_content_length = false;
    // The value of each Host field line, in their order.
    std::vector<std::string_view> host;
};

// The status that refuses the request, after which the connection closes: 400, or 501 for a
// transfer coding this server does not decode. Nothing when the head can be read only one way: no
// Transfer-Encoding, or exactly "chunked" without a Content-Length in HTTP/1.1, and one valid Host
// (which HTTP/1.0 may leave out).
std::optional<unsigned> refuse_request_framing(const RequestFraming& head);

// Whether a request head as received, up to and including its blank line, continues a line on the
// next one (a line that starts with a space or a tab). The HTTP layer would join such lines
// silently, and a reader that does not could find a field there that this server never saw.
bool has_folded_line(std::string_view head);

}  // namespace velmo
