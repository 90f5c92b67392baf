#include "server/reply_head.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>

#include "base/text.h"
#include "proxy/reply_fields.h"

namespace velmo {
namespace {

constexpr unsigned BAD_GATEWAY = 502;

// Fields that describe an HTTP/1.1 connection or its framing. The browser's connection has its
// own, and HTTP/2 forbids them (TE in a request only, and there only as "trailers"): a client
// resets a stream whose reply carries one.
constexpr std::string_view CONNECTION_SPECIFIC_FIELDS[] = {
    "connection", "keep-alive", "proxy-connection", "te", "transfer-encoding", "upgrade"};

// The longest name or value the HTTP/1.1 layer's field store can hold; it throws for a longer one.
constexpr std::size_t HTTP1_FIELD_SIZE_LIMIT = 0xffff - 2;

// How one protocol writes a reply head: what it calls the length and which fields it can carry.
struct HeadForm {
    std::string_view length_name;
    bool lower_case_names;
    // Whether a field (its name already in the protocol's case) can be carried as it is.
    bool (*can_carry)(std::string_view name, std::string_view value);
};

// A field an HTTP/1.1 head can carry without changing its meaning: nothing that ends a line or
// the name early.
bool http1_can_carry(std::string_view name, std::string_view value) {
    const auto is_control = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; };
    return !name.empty() && std::ranges::none_of(name, is_control) &&
           name.find_first_of(" :") == std::string_view::npos &&
           std::ranges::none_of(value, is_control);
}

const std::uint8_t* bytes(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// A field that an HTTP/2 client accepts (RFC 9113 8.2.1). A name that starts with a colon would
// pass for one of HTTP/2's pseudo-header fields.
bool http2_can_carry(std::string_view name, std::string_view value) {
    return !name.starts_with(':') && nghttp2_check_header_name(bytes(name), name.size()) &&
           nghttp2_check_header_value_rfc9113(bytes(value), value.size());
}

constexpr HeadForm HTTP1_FORM{"Content-Length", false, http1_can_carry};
constexpr HeadForm HTTP2_FORM{"content-length", true, http2_can_carry};

ReplyHead bad_gateway_head(const HeadForm& form) {
    return {
        .status = BAD_GATEWAY, .fields = {{std::string(form.length_name), "0"}}, .has_body = false};
}

ReplyHead reply_head(const ProxyReply& reply, std::string_view request_method,
                     const HeadForm& form) {
    if (reply.status < 200) {
        return bad_gateway_head(form);
    }
    ReplyHead head{.status = reply.status};
    const bool is_head = request_method == "HEAD";
    head.has_body = !is_head && reply.status != 204 && reply.status != 304;
    std::optional<std::string_view> origin_length;
    for (const auto& [origin_name, value] : reply.fields) {
        if (equals_ignoring_case(origin_name, "content-length")) {
            // The origin's framing is not ours; only HEAD and 304 keep its length.
            origin_length = origin_length.value_or(value);
            continue;
        }
        auto name = form.lower_case_names ? lower_case(origin_name) : origin_name;
        const auto is_name = [&name](std::string_view other) {
            return equals_ignoring_case(name, other);
        };
        if (std::ranges::none_of(CONNECTION_SPECIFIC_FIELDS, is_name) &&
            form.can_carry(name, value)) {
            head.fields.emplace_back(std::move(name), value);
        }
    }
    if (head.has_body) {
        head.fields.emplace_back(form.length_name, std::to_string(reply.body.size()));
    } else if (origin_length && (is_head || reply.status == 304) &&
               is_valid_content_length(*origin_length)) {
        // A length a client cannot read as one number would make it reject the whole reply.
        head.fields.emplace_back(form.length_name, *origin_length);
    }
    return head;
}

}  // namespace

std::optional<ReplyHead> http1_reply_head(const ProxyReply& reply,
                                          std::string_view request_method) {
    const bool too_long = std::ranges::any_of(reply.fields, [](const auto& field) {
        return field.first.size() > HTTP1_FIELD_SIZE_LIMIT ||
               field.second.size() > HTTP1_FIELD_SIZE_LIMIT;
    });
    if (too_long) {
        return std::nullopt;
    }
    return reply_head(reply, request_method, HTTP1_FORM);
}

ReplyHead http2_reply_head(const ProxyReply& reply, std::string_view request_method) {
    return reply_head(reply, request_method, HTTP2_FORM);
}

ReplyHead http1_bad_gateway_head() {
    return bad_gateway_head(HTTP1_FORM);
}

}  // namespace velmo
