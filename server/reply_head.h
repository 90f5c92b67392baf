// The head of the reply that the browser receives, over HTTP/1.1 and HTTP/2, built from what the
// proxy passes on (proxy/reply_fields.h). Both protocols follow one rule, kept here: the origin's
// framing ends at the proxy, since the body arrives whole and each connection frames it afresh, and
// what a protocol cannot carry is left out rather than sent for the browser to reject.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/proxy.h"

namespace velmo {

struct ReplyHead {
    // The origin's status, or 502 for an interim (1xx) status, which cannot end an exchange.
    unsigned status = 0;
    // The origin's fields in its order, less every field that describes a connection or its
    // framing and every field the protocol cannot carry, then at most one length: the length of the
    // body sent, or for HEAD and 304 the origin's own when it is a valid length (there it describes
    // the resource, and a browser would reject the answer without it). HTTP/2 names are in lower
    // case; HTTP/1.1 names keep the origin's spelling. A 502 for an interim status carries none of
    // the origin's fields.
    std::vector<std::pair<std::string, std::string>> fields;
    // False when the reply must carry no body (HEAD, 204, 304, the 502 above), whatever the origin
    // sent.
    bool has_body = true;
};

// The head of `reply` to a request with `request_method` on an HTTP/1.1 connection. Nothing when a
// field is longer than the HTTP layer's field store takes: passing the reply on without that field
// could drop a security policy the origin meant the page to have, so it is answered with
// bad_gateway_head() instead.
std::optional<ReplyHead> http1_reply_head(const ProxyReply& reply, std::string_view request_method);

// The head of `reply` to a request with `request_method` on an HTTP/2 stream.
ReplyHead http2_reply_head(const ProxyReply& reply, std::string_view request_method);

// 502 without a body, for a reply that cannot be passed on.
ReplyHead http1_bad_gateway_head();

}  // namespace velmo
