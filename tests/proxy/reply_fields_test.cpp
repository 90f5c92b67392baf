// What of the origin's reply reaches the browser: exact fields in, exact fields (or 502) out.
#include "proxy/reply_fields.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

using Fields = ReplyFields;

struct Case {
    std::string name;
    unsigned status;
    std::string method;
    Fields origin;
    // Nothing when the reply is answered 502 instead.
    std::optional<Fields> passed;
};

void check(const Case& c) {
    SCOPED_TRACE(c.name);
    const auto passed = reply_fields_to_pass_on(c.status, c.method, c.origin);
    if (!c.passed) {
        EXPECT_FALSE(passed.has_value()) << "passed " << passed->size() << " fields";
        return;
    }
    ASSERT_TRUE(passed.has_value()) << passed.error();
    EXPECT_EQ(*passed, *c.passed);
}

TEST(ReplyFields, HopByHopFieldsEndAtTheProxy) {
    const Case cases[] = {
        {"every field of the origin's connection",
         200,
         "GET",
         {{"Content-Type", "text/html"},
          {"Connection", "keep-alive"},
          {"Keep-Alive", "timeout=5"},
          {"Proxy-Connection", "keep-alive"},
          {"TE", "gzip"},
          {"Trailer", "X-Checksum"},
          {"Upgrade", "h2c"},
          {"Set-Cookie", "a=1"},
          {"Content-Length", "5"}},
         Fields{{"Content-Type", "text/html"}, {"Set-Cookie", "a=1"}, {"Content-Length", "5"}}},
        {"fields the origin's Connection names, in any case and list form",
         200,
         "GET",
         {{"connection", "X-Hop, , x-other-hop"},
          {"Connection", "close"},
          {"x-hop", "1"},
          {"X-Other-Hop", "2"},
          {"X-End-To-End", "3"},
          {"Close", "not a field anyone sends"}},
         Fields{{"X-End-To-End", "3"}}},
        {"names are compared whole, not by prefix",
         200,
         "GET",
         {{"Connection", "x-a"}, {"x-ab", "kept"}, {"tE", "trailers"}, {"te-like", "kept"}},
         Fields{{"x-ab", "kept"}, {"te-like", "kept"}}},
        {"repeated end-to-end fields keep their order",
         404,
         "POST",
         {{"set-cookie", "a=1"}, {"x-between", "1"}, {"set-cookie", "b=2"}},
         Fields{{"set-cookie", "a=1"}, {"x-between", "1"}, {"set-cookie", "b=2"}}},
        {"a chunked reply loses its coding, which the browser never sees",
         200,
         "GET",
         {{"Transfer-Encoding", "chunked"}, {"X-Origin", "yes"}},
         Fields{{"X-Origin", "yes"}}},
    };
    for (const auto& c : cases) {
        check(c);
    }
}

TEST(ReplyFields, ContentLengthIsOneValidValueOrTheReplyIs502) {
    const Case cases[] = {
        {"one length", 200, "GET", {{"Content-Length", "5"}}, Fields{{"Content-Length", "5"}}},
        {"equal lines collapse into one",
         200,
         "GET",
         {{"Content-Length", "5"}, {"X-A", "1"}, {"content-length", "5"}},
         Fields{{"Content-Length", "5"}, {"X-A", "1"}}},
        {"an equal list collapses into one",
         200,
         "GET",
         {{"Content-Length", "5, 5"}},
         Fields{{"Content-Length", "5"}}},
        {"equal values written differently",
         304,
         "GET",
         {{"Content-Length", "05,5"}},
         Fields{{"Content-Length", "5"}}},
        {"the largest length a signed 64-bit count holds",
         200,
         "HEAD",
         {{"Content-Length", "9223372036854775807"}},
         Fields{{"Content-Length", "9223372036854775807"}}},
        {"two lines that disagree",
         200,
         "GET",
         {{"Content-Length", "5"}, {"Content-Length", "6"}},
         std::nullopt},
        {"a list that disagrees", 200, "GET", {{"Content-Length", "5, 6"}}, std::nullopt},
        {"lengths that disagree on HEAD", 200, "HEAD", {{"Content-Length", "5, 6"}}, std::nullopt},
        {"lengths that disagree on 304",
         304,
         "GET",
         {{"Content-Length", "5"}, {"Content-Length", "50"}},
         std::nullopt},
        {"an invalid length on a reply with a body",
         200,
         "GET",
         {{"Content-Length", "5abc"}},
         std::nullopt},
        {"a signed length on a reply with a body",
         200,
         "GET",
         {{"Content-Length", "+5"}},
         std::nullopt},
        {"an empty list element on a reply with a body",
         200,
         "GET",
         {{"Content-Length", "5,"}},
         std::nullopt},
        {"a coding other than chunked on a reply with a body",
         200,
         "GET",
         {{"Transfer-Encoding", "gzip"}},
         std::nullopt},
        {"chunked after another coding",
         200,
         "GET",
         {{"Transfer-Encoding", "gzip, chunked"}},
         std::nullopt},
        {"chunked beside a length",
         200,
         "GET",
         {{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        check(c);
    }
}

// A reply without a body carries a length that frames nothing: an invalid one is left out rather
// than refused, and never reaches the browser.
TEST(ReplyFields, BodilessRepliesDropAnInvalidLength) {
    const Fields invalid_lengths[] = {
        {{"Content-Length", "5abc"}},
        {{"Content-Length", "5, 5abc"}},
        {{"Content-Length", ""}},
        {{"Content-Length", "-1"}},
        {{"Content-Length", "0x5"}},
        {{"Content-Length", "99999999999999999999"}},
        {{"Content-Length", "5"}, {"Content-Length", "5 5"}},
        // A length beside a transfer coding is overridden by it, and removed.
        {{"Content-Length", "5"}, {"Transfer-Encoding", "gzip"}},
    };
    const struct {
        unsigned status;
        std::string method;
    } bodiless[] = {{200, "HEAD"}, {304, "GET"}, {204, "DELETE"}, {404, "HEAD"}};
    for (const auto& reply : bodiless) {
        for (const auto& lengths : invalid_lengths) {
            Fields origin = {{"ETag", "\"v1\""}};
            origin.insert(origin.end(), lengths.begin(), lengths.end());
            check({reply.method + " " + std::to_string(reply.status) + " with " +
                       lengths.front().second,
                   reply.status, reply.method, origin, Fields{{"ETag", "\"v1\""}}});
        }
    }
}

TEST(ReplyFields, AnInterimStatusAsTheFinalReplyIs502) {
    for (const unsigned status : {100u, 101u, 103u, 199u}) {
        for (const std::string method : {"GET", "HEAD"}) {
            check({std::to_string(status) + " to " + method,
                   status,
                   method,
                   {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}},
                   std::nullopt});
        }
    }
    check({"the lowest final status", 200, "GET", {}, Fields{}});
}

TEST(ReplyFields, ARefusedReplyBecomesAnEmpty502) {
    std::string_view refused;
    auto reply = reply_to_pass_on(
        ProxyReply{.status = 101, .fields = {{"Upgrade", "websocket"}}, .body = "x"}, "GET",
        &refused);
    EXPECT_EQ(reply.status, 502u);
    EXPECT_TRUE(reply.fields.empty());
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(refused, "an interim status as its final reply");

    refused = {};
    reply = reply_to_pass_on(
        ProxyReply{.status = 200, .fields = {{"Keep-Alive", "timeout=5"}}, .body = "page"}, "GET",
        &refused);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_TRUE(reply.fields.empty());
    EXPECT_EQ(reply.body, "page");
    EXPECT_EQ(refused, "");
}

}  // namespace
}  // namespace velmo
