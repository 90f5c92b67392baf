// What of the origin's reply reaches the browser. The input is a reply head as the proxy's client
// reports it: a first line "STATUS METHOD", then one "name: value" a line. Whatever the proxy
// passes on holds no hop-by-hop field and at most one valid Content-Length, keeps every other field
// in its order, and reads back as itself; the head that each protocol builds from it holds no field
// of a connection, exactly one valid length where a body goes out (that body's), and a final
// status.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/reply_fields.h"
#include "server/reply_head.h"

namespace {

using namespace velmo;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

std::string lower(std::string_view text) {
    std::string lowered(text);
    std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    return lowered;
}

bool is_connection_field(std::string_view lowered) {
    return lowered == "connection" || lowered == "keep-alive" || lowered == "proxy-connection" ||
           lowered == "te" || lowered == "trailer" || lowered == "transfer-encoding" ||
           lowered == "upgrade";
}

// A head either protocol sends for a reply whose body is BODY.
void check_head(const ReplyHead& head) {
    if (head.status < 200) {
        fail("a head with an interim status");
    }
    std::size_t lengths = 0;
    for (const auto& [name, value] : head.fields) {
        const auto lowered = lower(name);
        if (is_connection_field(lowered)) {
            fail("a head with a field of the origin's connection");
        }
        if (lowered == "content-length") {
            ++lengths;
            if (!is_valid_content_length(value) || (head.has_body && value != "4")) {
                fail("a head whose length is not the body's");
            }
        }
    }
    if (lengths > 1 || (head.has_body && lengths == 0)) {
        fail("a head without exactly one length");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto first_end = text.find('\n');
    const auto first = text.substr(0, first_end);
    text.remove_prefix(first_end == std::string_view::npos ? text.size() : first_end + 1);
    unsigned status = 0;
    const auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), status);
    const auto method =
        first.substr(std::min(first.size(), static_cast<std::size_t>(end - first.data()) + 1));

    ReplyFields fields;
    while (!text.empty()) {
        const auto line_end = text.find('\n');
        const auto line = text.substr(0, line_end);
        text.remove_prefix(line_end == std::string_view::npos ? text.size() : line_end + 1);
        const auto colon = line.find(':');
        const auto value =
            colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
        fields.emplace_back(std::string(line.substr(0, colon)),
                            std::string(value.starts_with(' ') ? value.substr(1) : value));
    }

    const auto passed = reply_fields_to_pass_on(status, method, fields);
    if (!passed) {
        if (passed.error().empty()) {
            fail("a refusal without a reason");
        }
        return 0;
    }
    if (status < 200) {
        fail("an interim status passed as a final reply");
    }
    std::size_t lengths = 0;
    auto kept = fields.begin();
    for (const auto& [name, value] : *passed) {
        const auto lowered = lower(name);
        if (is_connection_field(lowered)) {
            fail("a hop-by-hop field passed");
        }
        if (lowered == "content-length") {
            ++lengths;
            if (!is_valid_content_length(value)) {
                fail("an invalid length passed");
            }
            continue;
        }
        kept = std::find(kept, fields.end(), std::pair<std::string, std::string>(name, value));
        if (kept == fields.end()) {
            fail("a field was changed, made up or moved");
        }
        ++kept;
    }
    if (lengths > 1) {
        fail("more than one length passed");
    }
    const auto again = reply_fields_to_pass_on(status, method, *passed);
    if (!again || *again != *passed) {
        fail("what passed does not pass again unchanged");
    }
    const ProxyReply reply{.status = status, .fields = *passed, .body = "body"};
    if (const auto http1 = http1_reply_head(reply, method)) {
        check_head(*http1);
    }
    check_head(http2_reply_head(reply, method));
    return 0;
}
