// The local server as a browser sees it: the built program on 127.0.0.1:15037, spoken to in raw
// HTTP/1.1. The web app origin points at a closed port, so the proxy declines and the merged
// refusals reach the client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "refusal_cases.h"
#include "support/http_client.h"
#include "support/velmo_process.h"

namespace velmo::testing {
namespace {

constexpr const char* ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(velmo.wait_for_port()) << velmo.standard_error(); }

    VelmoProcess velmo{{.arguments = {"--auto-run"}}};
};

// The shared table of refused requests (refusal_cases.h), which routes_test gives the pure routes.
TEST_F(ServerTest, RefusalsReachTheClientWithTheirStatusBodyAndContentType) {
    for (const auto& c : refused_requests()) {
        SCOPED_TRACE(describe(c));
        std::vector<std::string> lines;
        for (const auto& [name, value] : c.fields) {
            lines.push_back(name + ": " + value);
        }
        const auto response = http_request(c.method, c.target, lines, c.body);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, c.refusal.status);
        EXPECT_EQ(response->body, c.refusal.body);
        if (c.refusal.status == 404) {
            EXPECT_FALSE(response->field("Content-Type").has_value());
        } else {
            EXPECT_EQ(response->field("Content-Type"), REFUSAL_CONTENT_TYPE);
        }
        EXPECT_FALSE(response->field("Access-Control-Allow-Origin").has_value());
    }
}

TEST_F(ServerTest, PingEchoesAnAllowedOriginAndOnlyThen) {
    auto response = http_request("GET", "/bridge/ping", {"Origin: http://localhost:3002"});
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->body, "");
    EXPECT_EQ(response->all("Access-Control-Allow-Origin"),
              std::vector<std::string>{"http://localhost:3002"});

    // The production origin is the configured one (here the test's local origin).
    response = http_request("GET", "/bridge/ping/", {"Origin: http://127.0.0.1:9"});
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->field("Access-Control-Allow-Origin"), "http://127.0.0.1:9");

    response = http_request("GET", "/bridge/ping");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200u);
    EXPECT_FALSE(response->field("Access-Control-Allow-Origin").has_value());
}

TEST_F(ServerTest, ValidHandshakeGets101WithTheAcceptKey) {
    for (const std::string target : {"/bridge", "/bridge/", "/bridge?x=1"}) {
        for (const auto& origin : std::vector<std::vector<std::string>>{
                 {}, {"Origin: http://localhost:3002"}, {"Origin: http://localhost:15037"}}) {
            SCOPED_TRACE(target + " " + (origin.empty() ? "" : origin.front()));
            RawConnection connection;
            std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:15037\r\n";
            for (const auto& line : origin) {
                request += line + "\r\n";
            }
            for (const auto& [name, value] : handshake()) {
                request += name + ": " + value + "\r\n";
            }
            ASSERT_TRUE(connection.send(request + "\r\n"));
            const auto response = connection.read_response();
            ASSERT_TRUE(response.has_value());
            EXPECT_EQ(response->status, 101u);
            EXPECT_EQ(response->field("Sec-WebSocket-Accept"), ACCEPT);
            EXPECT_TRUE(response->field("Upgrade").has_value());
            EXPECT_EQ(response->field("Connection"), "upgrade");
        }
    }
}

TEST_F(ServerTest, ConnectionStaysUsableAfterRefusalsAndBodies) {
    RawConnection connection;
    // Pipelined in one write: a refused request, a refused request with a body, then a ping.
    ASSERT_TRUE(
        connection.send("GET /bridge HTTP/1.1\r\nHost: x\r\n\r\n"
                        "PROPFIND /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                        "GET /bridge/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (unsigned expected : {400u, 404u, 200u}) {
        const auto response = connection.read_response();
        ASSERT_TRUE(response.has_value()) << expected;
        EXPECT_EQ(response->status, expected);
    }
    // A refused HEAD gets the refusal's head only, so the next answer is read from its start.
    ASSERT_TRUE(
        connection.send("HEAD /bridge/ping HTTP/1.1\r\nHost: x\r\n\r\n"
                        "GET /bridge/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto head = connection.read_response(5s, true);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 405u);
    EXPECT_EQ(head->field("Content-Length"), "23");
    const auto after_head = connection.read_response();
    ASSERT_TRUE(after_head.has_value());
    EXPECT_EQ(after_head->status, 200u);
    // A chunked body is drained as well.
    ASSERT_TRUE(connection.send(
        "PROPFIND /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
        "GET /bridge/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (unsigned expected : {404u, 200u}) {
        const auto response = connection.read_response();
        ASSERT_TRUE(response.has_value()) << expected;
        EXPECT_EQ(response->status, expected);
    }
}

TEST_F(ServerTest, RequestArrivingOneByteAtATimeIsAnswered) {
    RawConnection connection;
    const std::string request =
        "GET /bridge/ping HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost:3002\r\n\r\n";
    for (char byte : request) {
        ASSERT_TRUE(connection.send(std::string_view(&byte, 1)));
        std::this_thread::sleep_for(1ms);
    }
    const auto response = connection.read_response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->field("Access-Control-Allow-Origin"), "http://localhost:3002");
}

TEST_F(ServerTest, ClientLeavingBeforeItsProtocolIsKnownIsLetGo) {
    // A client that ends its stream before its bytes tell HTTP/1.1 from HTTP/2 (an unused
    // preconnection, a truncated preface) has its connection closed, with a 400 answer to the bytes
    // it did send.
    const struct {
        std::string sent;
        unsigned status;
    } cases[] = {{"", 0}, {"P", 400}, {"PRI * HTTP/2.0\r\n", 400}};
    for (const auto& c : cases) {
        RawConnection connection;
        if (!c.sent.empty()) {
            ASSERT_TRUE(connection.send(c.sent));
        }
        ASSERT_EQ(::shutdown(connection.native_handle(), SHUT_WR), 0);
        if (c.status != 0) {
            const auto response = connection.read_response();
            ASSERT_TRUE(response) << c.sent;
            EXPECT_EQ(response->status, c.status) << c.sent;
        }
        EXPECT_TRUE(connection.closed_by_peer()) << "after \"" << c.sent << "\"";
    }
}

TEST(ServerRelease, ClientLeavingInTheMiddleOfAForwardedBodyIsLetGo) {
    // An origin that takes the connection and the body but never answers: the proxy reads the
    // browser's body until it breaks off, then gives up on the request.
    const int origin = listen_on_loopback(0);
    ASSERT_GE(origin, 0) << std::strerror(errno);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(origin, reinterpret_cast<sockaddr*>(&address), &length), 0);
    VelmoProcess velmo{
        {.arguments = {"--auto-run"},
         .environment = {{"VELMO_WEB_APP_ORIGIN",
                          "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port))}}}};
    ASSERT_TRUE(velmo.wait_for_port()) << velmo.standard_error();

    RawConnection connection;
    ASSERT_TRUE(
        connection.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1:15037\r\n"
                        "Content-Length: 6\r\n\r\nabc"));
    ASSERT_EQ(::shutdown(connection.native_handle(), SHUT_WR), 0);
    EXPECT_TRUE(connection.closed_by_peer()) << velmo.standard_error();
    ::close(origin);
}

TEST_F(ServerTest, ConnectionCloseIsHonoured) {
    RawConnection connection;
    ASSERT_TRUE(
        connection.send("GET /bridge/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(connection.read_response().has_value());
    EXPECT_TRUE(connection.closed_by_peer());
}

// Heads and chunked trailers share one limit. Over it, every route answers 431 and closes the
// connection; the process serves on (a trailer field too large for the HTTP layer to store once
// ended it).
TEST_F(ServerTest, HeadsAndTrailersOverTheLimitGet431AndTheServerGoesOn) {
    const std::string big(70'000, 't');
    const std::string fits(60'000, 'c');
    const struct {
        const char* name;
        std::string request;
        unsigned status;
    } cases[] = {
        {"trailer on the ping route",
         "GET /bridge/ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0\r\nX-Trailer: " +
             big + "\r\n\r\n",
         431},
        {"trailer after data, refused route",
         "POST /bridge/ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\nX-Trailer: " +
             big + "\r\n\r\n",
         431},
        {"trailer on the proxied route",
         "PUT /app HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0\r\nX-Trailer: " +
             big + "\r\n\r\n",
         431},
        {"many small trailer fields",
         "GET /bridge/ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" +
             [] {
                 std::string fields;
                 for (int i = 0; i < 4000; ++i) {
                     fields += "X-T" + std::to_string(i) + ": abcdefghij\r\n";
                 }
                 return fields;
             }() +
             "\r\n",
         431},
        {"head field", "GET /bridge/ping HTTP/1.1\r\nHost: x\r\nCookie: " + big + "\r\n\r\n", 431},
        {"head and trailer under the limit",
         "GET /bridge/ping HTTP/1.1\r\nHost: x\r\nCookie: " + fits +
             "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: " + fits + "\r\n\r\n",
         200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection;
        ASSERT_TRUE(connection.send(c.request));
        const auto response = connection.read_response();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, c.status);
        if (c.status == 431) {
            EXPECT_TRUE(connection.closed_by_peer());
        }
        ASSERT_TRUE(velmo.running());
        const auto ping = http_request("GET", "/bridge/ping");
        ASSERT_TRUE(ping.has_value());
        EXPECT_EQ(ping->status, 200u);
    }
}

// An origin field longer than the HTTP layer can store cannot be passed on, and dropping it could
// drop a policy the origin set: the browser gets 502, and the connection serves on.
TEST(ServerProxy, OriginFieldTooLargeToCarryGives502) {
    constexpr unsigned short ORIGIN_PORT = 18080;
    const int listener = listen_on_loopback(ORIGIN_PORT);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    std::thread origin([listener] {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        char request[4096];
        (void)::recv(client, request, sizeof request, 0);
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Security-Policy: " + std::string(70'000, 'p') +
            "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(client);
    });
    VelmoProcess velmo{{.arguments = {"--auto-run"},
                        .environment = {{"VELMO_WEB_APP_ORIGIN",
                                         "http://127.0.0.1:" + std::to_string(ORIGIN_PORT)}}}};
    ASSERT_TRUE(velmo.wait_for_port());
    RawConnection connection;
    ASSERT_TRUE(connection.send("GET /page HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto response = connection.read_response();
    origin.join();
    ::close(listener);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 502u);
    EXPECT_FALSE(response->field("Content-Security-Policy").has_value());
    ASSERT_TRUE(connection.send("GET /bridge/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto ping = connection.read_response();
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(ping->status, 200u);
    EXPECT_TRUE(velmo.running());
}

TEST_F(ServerTest, ListensOnIPv4LoopbackOnly) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(15037);
    address.sin6_addr = in6addr_loopback;
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST(ServerStartup, PortHeldElsewhereEndsOnlyTheServer) {
    const int holder = listen_on_loopback(15037);
    ASSERT_GE(holder, 0) << std::strerror(errno);

    VelmoProcess velmo;
    // Under wine the reason is the system's text for WSAEADDRINUSE, which wine's message table
    // lacks (Boost then says "Unknown error (10048)"), so the line is compared up to it there.
    const std::string line = under_wine()
                                 ? "error binding to 127.0.0.1:15037: "
                                 : "error binding to 127.0.0.1:15037: Address already in use";
    EXPECT_TRUE(velmo.wait_for_error(line)) << velmo.standard_error();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(velmo.running());
    // The browser opens only once the server is bound.
    EXPECT_TRUE(velmo.opener_calls().empty());
    ::close(holder);
}

TEST(ServerStartup, SecondInstanceCannotBind) {
    VelmoProcess first{{.arguments = {"--auto-run"}}};
    ASSERT_TRUE(first.wait_for_port());
    VelmoProcess second{{.arguments = {"--auto-run"}}};
    EXPECT_TRUE(second.wait_for_error("error binding to 127.0.0.1:15037: "))
        << second.standard_error();
    EXPECT_TRUE(second.running());
    EXPECT_TRUE(http_request("GET", "/bridge/ping").has_value());
}

TEST(ServerStartup, OriginsComeFromTheEnvironmentAndAnUnreadableOneStopsTheServer) {
    {
        VelmoProcess velmo{{.arguments = {"--auto-run"},
                            .environment = {{"VELMO_WEB_APP_ORIGIN", "http://127.0.0.1:8080"},
                                            {"VELMO_BETA_ORIGIN", "https://staging.example.org"}}}};
        ASSERT_TRUE(velmo.wait_for_port());
        for (const std::string origin : {"http://127.0.0.1:8080", "https://staging.example.org"}) {
            const auto response = http_request("GET", "/bridge/ping", {"Origin: " + origin});
            ASSERT_TRUE(response.has_value());
            EXPECT_EQ(response->field("Access-Control-Allow-Origin"), origin);
        }
    }
    VelmoProcess velmo{
        {.arguments = {"--auto-run"}, .environment = {{"VELMO_BETA_ORIGIN", "not an origin"}}}};
    EXPECT_TRUE(velmo.wait_for_error("\"not an origin\"")) << velmo.standard_error();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(velmo.running());
    EXPECT_FALSE(port_open(15037));
}

}  // namespace
}  // namespace velmo::testing
