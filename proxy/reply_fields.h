// What of the origin's reply the browser may receive. Both HTTP layers frame the reply afresh, so
// the fields that describe the origin's own connection end here (RFC 9110 7.6.1), and a reply
// whose framing two readers could read differently is not passed on at all (RFC 9112 6.3).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "proxy/proxy.h"

namespace velmo {

using ReplyFields = std::vector<std::pair<std::string, std::string>>;

// The fields of the origin's final reply with `status` to a request with `method`, as the browser
// may receive them, names compared ignoring case:
// - without the hop-by-hop fields: Connection, Keep-Alive, Proxy-Connection, TE, Trailer,
//   Transfer-Encoding, Upgrade, and every field that the origin's Connection names;
// - with at most one Content-Length, holding one valid value: equal duplicates (in several lines,
//   or as a list in one) collapse into it; on a reply that carries no body (HEAD, 1xx, 204, 304),
//   an invalid value is left out, and so is every length beside a Transfer-Encoding.
// Every other field keeps its name, value and place. The error, a short reason, says the reply
// cannot be passed on and is answered 502: an interim (1xx) status as a final reply, lengths that
// disagree, or on a reply with a body, an invalid length or a transfer coding other than chunked
// (whose bytes would reach the browser still coded) or chunked beside a length.
std::expected<ReplyFields, std::string_view> reply_fields_to_pass_on(unsigned status,
                                                                     std::string_view method,
                                                                     ReplyFields fields);

// A Content-Length value that every reader takes as the same number: decimal digits only, and
// small enough for a signed 64-bit count (what HTTP/2 peers accept).
bool is_valid_content_length(std::string_view value);

// The origin's reply as the browser receives it: its fields passed through
// reply_fields_to_pass_on, or a 502 without fields or body when they cannot be. `refused` is set to
// the reason in the second case.
ProxyReply reply_to_pass_on(ProxyReply reply, std::string_view method, std::string_view* refused);

}  // namespace velmo
