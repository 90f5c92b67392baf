#include "proxy/reply_fields.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>

#include "base/text.h"

namespace velmo {
namespace {

// The fields that belong to the HTTP/1.1 connection between the origin and the proxy.
constexpr std::string_view HOP_BY_HOP_FIELDS[] = {
    "connection", "keep-alive", "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade",
};

std::optional<std::int64_t> content_length_of(std::string_view value) {
    std::int64_t length = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (value.empty() || value.front() < '0' || value.front() > '9' || ec != std::errc{} ||
        end != value.data() + value.size()) {
        return std::nullopt;
    }
    return length;
}

}  // namespace

bool is_valid_content_length(std::string_view value) {
    return content_length_of(value).has_value();
}

std::expected<ReplyFields, std::string_view> reply_fields_to_pass_on(unsigned status,
                                                                     std::string_view method,
                                                                     ReplyFields fields) {
    if (status < 200) {
        return std::unexpected("an interim status as its final reply");
    }
    const bool has_body = method != "HEAD" && status != 204 && status != 304;

    // The length: every element of every Content-Length line must be the same valid number.
    std::optional<std::int64_t> length;
    bool length_invalid = false;
    bool lengths_disagree = false;
    bool has_length = false;
    std::vector<std::string_view> codings;
    std::vector<std::string_view> named_by_connection;
    for (const auto& [name, value] : fields) {
        if (equals_ignoring_case(name, "content-length")) {
            has_length = true;
            for (const auto element : list_elements(value)) {
                const auto number = content_length_of(element);
                if (!number) {
                    length_invalid = true;
                } else if (length && *length != *number) {
                    lengths_disagree = true;
                } else {
                    length = number;
                }
            }
        } else if (equals_ignoring_case(name, "transfer-encoding")) {
            std::ranges::copy(list_elements(value), std::back_inserter(codings));
        } else if (equals_ignoring_case(name, "connection")) {
            std::ranges::copy_if(list_elements(value), std::back_inserter(named_by_connection),
                                 [](std::string_view option) { return !option.empty(); });
        }
    }
    if (lengths_disagree) {
        return std::unexpected("Content-Length values that disagree");
    }
    const bool has_coding = !codings.empty();
    if (has_body) {
        if (has_length && length_invalid) {
            return std::unexpected("an invalid Content-Length");
        }
        if (has_coding &&
            (codings.size() != 1 || !equals_ignoring_case(codings.front(), "chunked"))) {
            return std::unexpected("a transfer coding other than chunked");
        }
        if (has_coding && has_length) {
            return std::unexpected("both a Transfer-Encoding and a Content-Length");
        }
    }
    const bool keep_length = has_length && !length_invalid && !has_coding;

    ReplyFields passed;
    passed.reserve(fields.size());
    bool length_placed = false;
    for (auto& [name, value] : fields) {
        const auto is = [&name](std::string_view other) {
            return equals_ignoring_case(name, other);
        };
        if (std::ranges::any_of(HOP_BY_HOP_FIELDS, is) ||
            std::ranges::any_of(named_by_connection, is)) {
            continue;
        }
        if (is("content-length")) {
            if (keep_length && !length_placed) {
                passed.emplace_back(std::move(name), std::to_string(*length));
                length_placed = true;
            }
            continue;
        }
        passed.emplace_back(std::move(name), std::move(value));
    }
    return passed;
}

ProxyReply reply_to_pass_on(ProxyReply reply, std::string_view method, std::string_view* refused) {
    auto fields = reply_fields_to_pass_on(reply.status, method, std::move(reply.fields));
    if (!fields) {
        if (refused != nullptr) {
            *refused = fields.error();
        }
        return ProxyReply{.status = 502};
    }
    reply.fields = std::move(*fields);
    return reply;
}

}  // namespace velmo
