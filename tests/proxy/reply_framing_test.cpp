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
        : replies_(std::move(replies)), listener_(listen_on_loopback(0, 64)) {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        if (listener_ >= 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port_ = ntohs(address.sin_port);
            thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
        }
    }
    ~RawOrigin() {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
        if (listener_ >= 0) {
            ::close(listener_);
        }
    }
    RawOrigin(const RawOrigin&) = delete;
    RawOrigin& operator=(const RawOrigin&) = delete;

    bool ready() const { return port_ != 0; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    void serve(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            pollfd readable{listener_, POLLIN, 0};
            if (::poll(&readable, 1, 20) <= 0) {
                continue;
            }
            const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer >= 0) {
                answer(peer);
                ::close(peer);
            }
        }
    }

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
    int listener_;
    unsigned short port_ = 0;
    std::jthread thread_;
};

struct Outcome {
    int exit_status = -1;
    std::string output;
};

Outcome run(const std::string& command) {
    Outcome outcome;
    FILE* pipe = ::popen(("timeout 30 " + command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return outcome;
    }
    char chunk[4096];
    while (const auto n = std::fread(chunk, 1, sizeof chunk, pipe)) {
        outcome.output.append(chunk, n);
    }
    const int status = ::pclose(pipe);
    outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// The reply's head as `curl -i` prints it, lower-cased names; empty when curl failed.
std::multimap<std::string, std::string> head_fields(const std::string& output) {
    std::multimap<std::string, std::string> fields;
    std::size_t at = output.find("\r\n");
    while (at != std::string::npos) {
        const auto end = output.find("\r\n", at + 2);
        const auto line = output.substr(at + 2, end - at - 2);
        if (line.empty() || end == std::string::npos) {
            break;
        }
        const auto colon = line.find(':');
        auto name = line.substr(0, colon);
        std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
        fields.emplace(name, line.substr(colon + 2));
        at = end;
    }
    return fields;
}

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
        const auto curl = run("curl -sS --http2-prior-knowledge -i --max-time 20 " +
                              std::string(c.method == "HEAD" ? "-I " : "") + BRIDGE + c.path);
        // curl reports a reply it must reject as a stream error (PROTOCOL_ERROR), exit status 92.
        ASSERT_EQ(curl.exit_status, 0) << curl.output;
        EXPECT_TRUE(curl.output.starts_with("HTTP/2 " + std::to_string(c.status) + " "))
            << curl.output;
        const auto fields = head_fields(curl.output);
        EXPECT_EQ(fields.count("content-length"), c.length ? 1u : 0u) << curl.output;
        if (c.length) {
            EXPECT_EQ(fields.find("content-length")->second, *c.length);
        }
        for (const auto& name : HOP_BY_HOP) {
            EXPECT_FALSE(fields.contains(name)) << name;
        }
        EXPECT_TRUE(curl.output.ends_with("\r\n\r\n" + c.body)) << curl.output;

        const auto nghttp =
            run("nghttp -v " + std::string(c.method == "HEAD" ? "-H ':method: HEAD' " : "") +
                BRIDGE + c.path);
        EXPECT_EQ(nghttp.exit_status, 0) << nghttp.output;
        EXPECT_TRUE(nghttp.output.contains(":status: " + std::to_string(c.status)))
            << nghttp.output;
        EXPECT_FALSE(nghttp.output.contains("RST_STREAM")) << nghttp.output;
    }
}

}  // namespace
}  // namespace velmo::testing
