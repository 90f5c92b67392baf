// Request framing at the edge, as anything in front of the port may send it: exact bytes in one
// write, the exact status that comes back, whether the connection then closes, and what the web app
// (a recording stand-in) received. A request whose body's end or host two readers could read
// differently is refused before anything is forwarded, so that no request hides in another's body.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/http_client.h"
#include "support/recording_origin.h"
#include "support/velmo_process.h"

namespace velmo::testing {
namespace {

const std::string HOST = "Host: 127.0.0.1:15037\r\n";
// A second request hidden in a chunked body: a reader that takes the body by its Content-Length of
// 4 reads "23\r\n" and then "GET /smuggled" as a request of its own.
const std::string HIDDEN = "23\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n\r\n0\r\n\r\n";
const std::string HELLO_CHUNKED = "5\r\nhello\r\n0\r\n\r\n";

std::string post(const std::string& fields, const std::string& body,
                 const std::string& target = "/x") {
    return "POST " + target + " HTTP/1.1\r\n" + HOST + fields + "\r\n" + body;
}

struct Forwarded {
    std::string method, target, body;
    bool operator==(const Forwarded&) const = default;
};

void PrintTo(const Forwarded& f, std::ostream* out) {
    *out << f.method << " " << f.target << " \"" << f.body << "\"";
}

struct Case {
    std::string name, request;
    unsigned status;
    bool closes;
    std::vector<Forwarded> forwarded;
};

const Forwarded POST_HELLO{"POST", "/x", "hello"};
const Forwarded GET_X{"GET", "/x", ""};

const Case CASES[] = {
    // Transfer codings other than exactly "chunked", with and without a length beside them.
    {"the smuggling example",
     post("Transfer-Encoding: xchunked\r\nContent-Length: 4\r\n", HIDDEN, "/first"),
     501,
     true,
     {}},
    {"chunked then identity, with a length",
     post("Transfer-Encoding: chunked, identity\r\nContent-Length: 4\r\n", HIDDEN),
     400,
     true,
     {}},
    {"identity with a length",
     post("Transfer-Encoding: identity\r\nContent-Length: 4\r\n", HIDDEN),
     501,
     true,
     {}},
    {"gzip with a length",
     post("Transfer-Encoding: gzip\r\nContent-Length: 4\r\n", HIDDEN),
     501,
     true,
     {}},
    {"a length before an unknown coding",
     post("Content-Length: 4\r\nTransfer-Encoding: xchunked\r\n", HIDDEN),
     400,
     true,
     {}},
    {"chunked with a length",
     post("Transfer-Encoding: chunked\r\nContent-Length: 4\r\n", HIDDEN),
     400,
     true,
     {}},
    {"a length before chunked",
     post("Content-Length: 4\r\nTransfer-Encoding: chunked\r\n", HIDDEN),
     400,
     true,
     {}},
    {"an unknown coding alone",
     post("Transfer-Encoding: xchunked\r\n", HELLO_CHUNKED),
     501,
     true,
     {}},
    {"chunked then identity",
     post("Transfer-Encoding: chunked, identity\r\n", HELLO_CHUNKED),
     400,
     true,
     {}},
    {"gzip then chunked",
     post("Transfer-Encoding: gzip, chunked\r\n", HELLO_CHUNKED),
     501,
     true,
     {}},
    {"identity alone", post("Transfer-Encoding: identity\r\n", HELLO_CHUNKED), 501, true, {}},
    {"chunked twice",
     post("Transfer-Encoding: chunked, chunked\r\n", HELLO_CHUNKED),
     400,
     true,
     {}},
    {"chunked on two lines",
     post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", HELLO_CHUNKED),
     400,
     true,
     {}},
    {"gzip and chunked on two lines",
     post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", HELLO_CHUNKED),
     501,
     true,
     {}},
    {"chunked with a parameter",
     post("Transfer-Encoding: chunked;q=1\r\n", HELLO_CHUNKED),
     501,
     true,
     {}},
    {"an empty coding list", post("Transfer-Encoding: \r\n", HELLO_CHUNKED), 400, true, {}},
    {"chunked in capitals",
     post("Transfer-Encoding: CHUNKED\r\n", HELLO_CHUNKED),
     200,
     false,
     {POST_HELLO}},
    {"chunked in HTTP/1.0",
     "POST /x HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" +
         HELLO_CHUNKED,
     400,
     true,
     {}},
    // Lines folded over two.
    {"a folded field", "GET /x HTTP/1.1\r\n" + HOST + "X-A: a\r\n b\r\n\r\n", 400, true, {}},
    {"a coding hidden in a folded field",
     post("X-A: a\r\n\tTransfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"),
     400,
     true,
     {}},
    {"a folded coding", post("Transfer-Encoding:\r\n chunked\r\n", HELLO_CHUNKED), 400, true, {}},
    {"white space after the request line", "GET /x HTTP/1.1\r\n " + HOST + "\r\n", 400, true, {}},
    // Chunks that break the grammar, on the proxied route, the ping route and a refused one.
    {"a chunk size over 64 bits",
     post("Transfer-Encoding: chunked\r\n", "10000000000000005\r\nhello\r\n0\r\n\r\n"),
     400,
     true,
     {}},
    {"a chunk size with 0x",
     post("Transfer-Encoding: chunked\r\n", "0x5\r\nhello\r\n0\r\n\r\n"),
     400,
     true,
     {}},
    {"a negative chunk size",
     post("Transfer-Encoding: chunked\r\n", "-5\r\nhello\r\n0\r\n\r\n"),
     400,
     true,
     {}},
    {"chunk data longer than its size",
     post("Transfer-Encoding: chunked\r\n", "3\r\nhello\r\n0\r\n\r\n"),
     400,
     true,
     {}},
    {"a bare LF in a chunk extension",
     post("Transfer-Encoding: chunked\r\n", "5;a\nb\r\nhello\r\n0\r\n\r\n"),
     400,
     true,
     {}},
    {"a broken chunk on the ping route",
     "GET /bridge/ping HTTP/1.1\r\n" + HOST +
         "Transfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n",
     400,
     true,
     {}},
    {"a broken chunk on a refused route",
     "PROPFIND /x HTTP/1.1\r\n" + HOST +
         "Transfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n",
     400,
     true,
     {}},
    {"a chunk extension",
     post("Transfer-Encoding: chunked\r\n", "5;a=b\r\nhello\r\n0\r\n\r\n"),
     200,
     false,
     {POST_HELLO}},
    // Host: one in HTTP/1.1, at most one in HTTP/1.0, and a valid authority.
    {"no host", "GET /x HTTP/1.1\r\n\r\n", 400, true, {}},
    {"two hosts", "GET /x HTTP/1.1\r\n" + HOST + HOST + "\r\n", 400, true, {}},
    {"two equal hosts in HTTP/1.0", "GET /x HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400, true, {}},
    {"a host with a space", "GET /x HTTP/1.1\r\nHost: a b\r\n\r\n", 400, true, {}},
    {"a host with a slash", "GET /x HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, true, {}},
    {"a host with user information", "GET /x HTTP/1.1\r\nHost: u@a\r\n\r\n", 400, true, {}},
    {"a host with a bad port", "GET /x HTTP/1.1\r\nHost: a:8x\r\n\r\n", 400, true, {}},
    {"an unclosed IPv6 host", "GET /x HTTP/1.1\r\nHost: [::1\r\n\r\n", 400, true, {}},
    {"an empty host", "GET /x HTTP/1.1\r\nHost: \r\n\r\n", 400, true, {}},
    {"an IPv6 host", "GET /x HTTP/1.1\r\nHost: [::1]:15037\r\n\r\n", 200, false, {GET_X}},
    {"HTTP/1.0 without a host", "GET /x HTTP/1.0\r\n\r\n", 200, true, {GET_X}},
    {"the absolute form without a host",
     "GET http://127.0.0.1:15037/x HTTP/1.1\r\n\r\n",
     400,
     true,
     {}},
    {"the absolute form with a host",
     "GET http://127.0.0.1:15037/x HTTP/1.1\r\n" + HOST + "\r\n",
     200,
     false,
     {GET_X}},
    {"a handshake without a host",
     "GET /bridge HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
     "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
     400,
     true,
     {}},
    // What held before holds.
    {"two equal lengths",
     post("Content-Length: 5\r\nContent-Length: 5\r\n", "hello"),
     200,
     false,
     {POST_HELLO}},
    {"two different lengths",
     post("Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"),
     400,
     true,
     {}},
    {"a head with bare LFs",
     "GET /x HTTP/1.1\nHost: a\n\nGET /y HTTP/1.1\r\nHost: a\r\n\r\n",
     400,
     true,
     {}},
    {"a head with bare LFs and nothing after it", "GET /x HTTP/1.1\nHost: a\n\n", 400, true, {}},
};

class FramingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(origin.ready());
        velmo.emplace(VelmoOptions{.arguments = {"--auto-run"},
                                   .environment = {{"VELMO_WEB_APP_ORIGIN", origin.http_url()}}});
        ASSERT_TRUE(velmo->wait_for_port()) << velmo->standard_error();
    }

    std::vector<Forwarded> forwarded_since(std::size_t before) const {
        std::vector<Forwarded> found;
        const auto requests = origin.requests();
        for (std::size_t i = before; i < requests.size(); ++i) {
            found.push_back({requests[i].method, requests[i].target, requests[i].body});
        }
        return found;
    }

    Origin origin;
    std::optional<VelmoProcess> velmo;
};

TEST_F(FramingTest, EachRequestGetsItsStatusAndReachesTheOriginOnlyWhenReadableOneWay) {
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const auto before = origin.requests().size();
        RawConnection connection;
        ASSERT_TRUE(connection.send(c.request));
        const auto response = connection.read_response();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, c.status);
        if (c.closes) {
            if (c.status >= 400) {
                EXPECT_EQ(response->field("Connection"), "close");
            }
            EXPECT_TRUE(connection.closed_by_peer());
        } else {
            // The connection serves on, from the first byte after the body.
            ASSERT_TRUE(connection.send("GET /bridge/ping HTTP/1.1\r\n" + HOST + "\r\n"));
            const auto next = connection.read_response();
            ASSERT_TRUE(next.has_value());
            EXPECT_EQ(next->status, 200u);
        }
        EXPECT_EQ(forwarded_since(before), c.forwarded);
    }
    // Once a later request has reached the origin, so has anything the cases made the program send:
    // the hidden request never arrived as one of its own.
    ASSERT_TRUE(http_request("GET", "/last").has_value());
    ASSERT_TRUE(origin.wait_for("request", "/last").has_value());
    for (const auto& request : origin.requests()) {
        EXPECT_NE(request.target, "/smuggled");
    }
    EXPECT_TRUE(velmo->running());
}

}  // namespace
}  // namespace velmo::testing
