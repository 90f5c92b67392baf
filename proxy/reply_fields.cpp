#include "proxy/reply_fields.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

namespace velmo {
namespace {

// The fields that belong to the HTTP/1.1 connection between the origin and the proxy.
constexpr std::string_view HOP_BY_HOP_FIELDS[] = {
    "connection", "keep-alive", "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade",
};

bool same_name(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        };
        return lower(x) == lower(y);
    });
}

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Calls `each` with every element of a comma-separated list value, trimmed.
template <class Each>
void for_each_element(std::string_view value, Each each) {
    while (true) {
        const auto comma = value.find(',');
        each(trim(value.substr(0, comma)));
        if (comma == std::string_view::npos) {
            return;
        }
        value.remove_prefix(comma + 1);
    }
}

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
        if (same_name(name, "content-length")) {
            has_length = true;
            for_each_element(value, [&](std::string_view element) {
                const auto number = content_length_of(element);
                if (!number) {
                    length_invalid = true;
                } else if (length && *length != *number) {
                    lengths_disagree = true;
                } else {
                    length = number;
                }
            });
        } else if (same_name(name, "transfer-encoding")) {
            for_each_element(value, [&](std::string_view coding) { codings.push_back(coding); });
        } else if (same_name(name, "connection")) {
            for_each_element(value, [&](std::string_view option) {
                if (!option.empty()) {
                    named_by_connection.push_back(option);
                }
            });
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
        if (has_coding && (codings.size() != 1 || !same_name(codings.front(), "chunked"))) {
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
        const auto is = [&name](std::string_view other) { return same_name(name, other); };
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
