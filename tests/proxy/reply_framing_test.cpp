// The origin's reply framing, from an origin that sends exact bytes, as the browser receives it
// over HTTP/1.1 and over HTTP/2 (curl and nghttp as the peers that judge the HTTP/2 replies).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "support/accepting_listener.h"
#include "support/command.h"
#include "support/curl.h"
#include "support/http_client.h"
#include "support/velmo_process.h"

namespace velmo::testing {
namespace {

const std::string BRIDGE = "http://127.0.0.1:15037";

// An origin that answers each request with the bytes a test gave for its path, then closes the
// connection, so that even a reply without any framing ends.
class RawOrigin {
  public:
    explicit RawOrigin(std::map<std::string, std::string> replies)
        : replies_(std::move(replies)), listener_([this](int peer) {
              answer(peer);
              ::close(peer);
          }) {}

    bool ready() const { return listener_.ready(); }
    std::string url() const { return listener_.url(); }

  private:
    // Reads the request head (the proxy sends these requests without a body) and answers it.
    void answer(int peer) {
        std::string head;
        char bytes[4096];
        while (!head.contains("\r\n\r\n")) {
            pollfd readable{peer, POLLIN, 0};
            if (::poll(&readable, 1, 5000) <= 0) {
                return;
            }
            const auto n = ::recv(peer, bytes, sizeof bytes, 0);
            if (n <= 0) {
                return;
            }
            head.append(bytes, static_cast<std::size_t>(n));
        }
        const auto start = head.find(' ') + 1;
        const auto target = head.substr(start, head.find(' ', start) - start);
        const auto reply = replies_.find(target);
        const std::string bytes_out = reply != replies_.end()
                                          ? reply->second
                                          : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        ::send(peer, bytes_out.data(), bytes_out.size(), MSG_NOSIGNAL);
        ::shutdown(peer, SHUT_WR);
        // The proxy reads to the end of a reply framed by the close; give it that end before the
        // descriptor goes.
        pollfd readable{peer, POLLIN, 0};
        ::poll(&readable, 1, 1000);
    }

    std::map<std::string, std::string> replies_;
    AcceptingListener listener_;
};

// The hop-by-hop fields of the origin's connection, none of which the browser may receive.
const std::vector<std::string> HOP_BY_HOP = {"keep-alive", "proxy-connection",  "te",   "trailer",
                                             "upgrade",    "transfer-encoding", "x-hop"};

struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string origin_reply;
    unsigned status;
    // The Content-Length the browser receives; none when absent.
    std::optional<std::string> length;
    std::string body;
};

const Case CASES[] = {
    {"TE and every other hop-by-hop field", "GET", "/hop-by-hop",
     "HTTP/1.1 200 OK\r\nTE: gzip\r\nKeep-Alive: timeout=5\r\nProxy-Connection: keep-alive\r\n"
     "Trailer: X-Checksum\r\nUpgrade: h2c\r\nConnection: X-Hop, keep-alive\r\nX-Hop: 1\r\n"
     "X-Kept: 2\r\nContent-Length: 5\r\n\r\nhello",
     200, "5", "hello"},
    {"a chunked reply", "GET", "/chunked",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Kept: 2\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     200, "5", "hello"},
    {"HEAD with an equal length list", "HEAD", "/head-list",
     "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\nX-Kept: 2\r\n\r\n", 200, "5", ""},
    {"HEAD with an invalid length", "HEAD", "/head-invalid",
     "HTTP/1.1 200 OK\r\nContent-Length: 5abc\r\nX-Kept: 2\r\n\r\n", 200, std::nullopt, ""},
    {"304 with an equal length list", "GET", "/304-list",
     "HTTP/1.1 304 Not Modified\r\nContent-Length: 5, 5\r\nX-Kept: 2\r\n\r\n", 304, "5", ""},
    {"304 with an invalid length", "GET", "/304-invalid",
     "HTTP/1.1 304 Not Modified\r\nContent-Length: 5abc\r\nX-Kept: 2\r\n\r\n", 304, std::nullopt,
     ""},
    // What the origin sends after its head is another protocol's, which the client takes for the
    // body of a final 101 reply.
    {"an unrequested 101", "GET", "/101",
     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n"
     "bytes of another protocol",
     502, "0", ""},
    {"lengths that disagree", "GET", "/lengths-disagree",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 502, "0", ""},
    {"an invalid length on a reply with a body", "GET", "/invalid-with-body",
     "HTTP/1.1 200 OK\r\nContent-Length: 5abc\r\n\r\nhello", 502, "0", ""},
    {"a body still gzip-coded", "GET", "/gzip-coded",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nnot really gzip", 502, "0", ""},
};

class ReplyFramingTest : public ::testing::Test {
  protected:
    static std::map<std::string, std::string> replies() {
        std::map<std::string, std::string> replies;
        for (const auto& c : CASES) {
            replies[c.path] = c.origin_reply;
        }
        return replies;
    }

    void SetUp() override {
        ASSERT_TRUE(origin.ready());
        velmo.emplace(VelmoOptions{.arguments = {"--auto-run"},
                                   .environment = {{"VELMO_WEB_APP_ORIGIN", origin.url()}}});
        ASSERT_TRUE(velmo->wait_for_port()) << velmo->standard_error();
    }

    RawOrigin origin{replies()};
    std::optional<VelmoProcess> velmo;
};

TEST_F(ReplyFramingTest, Http1RepliesCarryNoHopByHopFieldAndOneValidLength) {
    // One persistent connection for every case: a reply framed wrongly would garble the next.
    RawConnection connection;
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(connection.send(c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        const auto response = connection.read_response(5s, c.method == "HEAD");
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->all("Content-Length").size(), c.length ? 1u : 0u);
        EXPECT_EQ(response->field("Content-Length"), c.length);
        EXPECT_EQ(response->body, c.body);
        for (const auto& name : HOP_BY_HOP) {
            EXPECT_FALSE(response->field(name)) << name;
        }
        if (c.status != 502) {
            EXPECT_EQ(response->field("X-Kept"), "2");
        }
    }
}

TEST_F(ReplyFramingTest, Http2RepliesAreValidForCurlAndNghttp) {
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const auto curl = curl_h2(std::string(c.method == "HEAD" ? "-I " : "") + BRIDGE + c.path);
        // curl reports a reply it must reject as a stream error (PROTOCOL_ERROR), exit status 92.
        ASSERT_EQ(curl.exit_status, 0) << curl.output;
        EXPECT_EQ(curl.version, "HTTP/2") << curl.output;
        EXPECT_EQ(curl.status, c.status) << curl.output;
        EXPECT_EQ(curl.all("content-length").size(), c.length ? 1u : 0u) << curl.output;
        EXPECT_EQ(curl.field("content-length"), c.length) << curl.output;
        for (const auto& name : HOP_BY_HOP) {
            EXPECT_FALSE(curl.field(name)) << name;
        }
        EXPECT_EQ(curl.body, c.body) << curl.output;

        const auto nghttp = run_command(
            "nghttp -v " + std::string(c.method == "HEAD" ? "-H ':method: HEAD' " : "") + BRIDGE +
            c.path);
        EXPECT_EQ(nghttp.exit_status, 0) << nghttp.output;
        EXPECT_TRUE(nghttp.output.contains(":status: " + std::to_string(c.status)))
            << nghttp.output;
        EXPECT_FALSE(nghttp.output.contains("RST_STREAM")) << nghttp.output;
    }
}

}  // namespace
}  // namespace velmo::testing
