// The head of the reply that the browser receives, over HTTP/1.1 and HTTP/2, as a pure function of
// what the proxy passes on and the request method: exact fields in, exact heads out, both protocols
// side by side, since one rule decides both.
#include "server/reply_head.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmo {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Head {
    unsigned status;
    Fields fields;
    bool has_body;
};

struct Case {
    std::string name;
    std::string method;
    unsigned status;
    Fields origin;
    // Nothing when HTTP/1.1 cannot carry the reply at all.
    std::optional<Head> http1;
    Head http2;
};

constexpr std::string_view BODY = "hello";

void check(const Case& c) {
    SCOPED_TRACE(c.name);
    const ProxyReply reply{.status = c.status, .fields = c.origin, .body = std::string(BODY)};
    const auto http1 = http1_reply_head(reply, c.method);
    ASSERT_EQ(http1.has_value(), c.http1.has_value());
    if (c.http1) {
        EXPECT_EQ(http1->status, c.http1->status);
        EXPECT_EQ(http1->fields, c.http1->fields);
        EXPECT_EQ(http1->has_body, c.http1->has_body);
    }
    const auto http2 = http2_reply_head(reply, c.method);
    EXPECT_EQ(http2.status, c.http2.status);
    EXPECT_EQ(http2.fields, c.http2.fields);
    EXPECT_EQ(http2.has_body, c.http2.has_body);
}

// The origin's fields as a reply with every kind of field in it carries them: the connection's
// fields and its framing, a field split over two lines, a name with a space.
const Fields EVERY_KIND = {
    {"Content-Type", "text/html"},
    {"Set-Cookie", "a=1"},
    {"Connection", "keep-alive"},
    {"Keep-Alive", "timeout=5"},
    {"Set-Cookie", "b=2"},
    {"Transfer-Encoding", "chunked"},
    {"Upgrade", "h2c"},
    {"Proxy-Connection", "x"},
    {"Content-Length", "999"},
    {"Content-Length", "5"},
    {"X-Bad", "line\r\nbreak"},
    {"Bad Name", "x"},
};

TEST(ReplyHead, KeepsTheOriginsFieldsAndReplacesItsFraming) {
    const struct {
        std::string method;
        unsigned status;
        bool has_body;
        // The length sent: the body's where a body goes out, the origin's first for HEAD and 304.
        std::optional<std::string> length;
    } cases[] = {
        {"GET", 200, true, "5"},    {"POST", 404, true, "5"}, {"HEAD", 200, false, "999"},
        {"GET", 304, false, "999"}, {"GET", 204, false, {}},  {"GET", 599, true, "5"},
    };
    for (const auto& c : cases) {
        Fields http1 = {
            {"Content-Type", "text/html"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
        Fields http2 = {
            {"content-type", "text/html"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"}};
        if (c.length) {
            http1.emplace_back("Content-Length", *c.length);
            http2.emplace_back("content-length", *c.length);
        }
        check({c.method + " " + std::to_string(c.status), c.method, c.status, EVERY_KIND,
               Head{c.status, http1, c.has_body}, Head{c.status, http2, c.has_body}});
    }
}

// What a browser must reject never leaves the server, whatever reaches the builder: no field of
// the origin's connection (TE included), no length a browser cannot read as one number, and no
// interim status as the status that ends the exchange.
TEST(ReplyHead, NeverCarriesWhatABrowserMustReject) {
    const Case cases[] = {
        {"TE",
         "GET",
         200,
         {{"TE", "gzip"}, {"te", "trailers"}},
         Head{200, {{"Content-Length", "5"}}, true},
         {200, {{"content-length", "5"}}, true}},
        {"a valid length on HEAD, in any case",
         "HEAD",
         200,
         {{"content-length", "5"}},
         Head{200, {{"Content-Length", "5"}}, false},
         {200, {{"content-length", "5"}}, false}},
        {"an unrequested 101",
         "GET",
         101,
         {{"Upgrade", "h2c"}, {"X-Origin", "yes"}},
         Head{502, {{"Content-Length", "0"}}, false},
         {502, {{"content-length", "0"}}, false}},
        {"100 to HEAD",
         "HEAD",
         100,
         {{"Content-Length", "5"}},
         Head{502, {{"Content-Length", "0"}}, false},
         {502, {{"content-length", "0"}}, false}},
        {"a name that would pass for a pseudo-header field",
         "GET",
         200,
         {{":status", "200"}, {"X-Origin", "yes"}},
         Head{200, {{"X-Origin", "yes"}, {"Content-Length", "5"}}, true},
         {200, {{"x-origin", "yes"}, {"content-length", "5"}}, true}},
    };
    for (const auto& c : cases) {
        check(c);
    }
}

// The origin's length is kept for HEAD and 304 only when every reader takes it as the same number:
// decimal digits alone, within a signed 64-bit count (what HTTP/2 peers accept).
TEST(ReplyHead, LeavesOutALengthThatIsNotOneNumber) {
    for (const std::string length :
         {"5, 5", "5abc", "99999999999999999999", "-5", "+5", " 5", ""}) {
        for (const auto& [method, status] : {std::pair<std::string, unsigned>{"HEAD", 200},
                                             std::pair<std::string, unsigned>{"GET", 304}}) {
            check({"\"" + length + "\" to " + method,
                   method,
                   status,
                   {{"Content-Length", length}},
                   Head{status, {}, false},
                   Head{status, {}, false}});
        }
    }
}

// Where the protocols' own grammars differ, each carries what it can: HTTP/2 takes only token
// names and values without white space at either end (RFC 9113 8.2.1); HTTP/1.1 takes any field
// that cannot end a line or a name early, but no field longer than its field store holds, and then
// answers 502 rather than drop what may be a security policy.
TEST(ReplyHead, EachProtocolCarriesWhatItsGrammarAllows) {
    const std::string long_value(0xffff - 1, 'x');
    const Case cases[] = {
        {"a name that is not a token",
         "GET",
         200,
         {{"X(Y)", "1"}},
         Head{200, {{"X(Y)", "1"}, {"Content-Length", "5"}}, true},
         {200, {{"content-length", "5"}}, true}},
        {"a value with white space at its end",
         "GET",
         200,
         {{"X-Padded", "1 "}},
         Head{200, {{"X-Padded", "1 "}, {"Content-Length", "5"}}, true},
         {200, {{"content-length", "5"}}, true}},
        {"a value longer than the HTTP/1.1 field store",
         "GET",
         200,
         {{"Content-Security-Policy", long_value}},
         std::nullopt,
         {200, {{"content-security-policy", long_value}, {"content-length", "5"}}, true}},
    };
    for (const auto& c : cases) {
        check(c);
    }
    const auto bad_gateway = http1_bad_gateway_head();
    EXPECT_EQ(bad_gateway.status, 502u);
    EXPECT_EQ(bad_gateway.fields, (Fields{{"Content-Length", "0"}}));
    EXPECT_FALSE(bad_gateway.has_body);
}

}  // namespace
}  // namespace velmo
