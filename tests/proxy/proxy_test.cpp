// The fallback route as a browser and the web app see it: the built program on 127.0.0.1:15037 in
// front of a recording stand-in for the web app (origin.py), spoken to in raw HTTP/1.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "support/command.h"
#include "support/http_client.h"
#include "support/recording_origin.h"
#include "support/velmo_process.h"

namespace velmo::testing {
namespace {

using Environment = std::map<std::string, std::optional<std::string>>;

// Starts the program in front of `origin`. `limits` are prlimit(1) options (such as
// "--nofile=256:256") that the program then runs under.
std::unique_ptr<VelmoProcess> start_velmo(const std::string& origin, Environment environment = {},
                                          const std::vector<std::string>& limits = {}) {
    environment["VELMO_WEB_APP_ORIGIN"] = origin;
    environment.emplace("SSL_CERT_FILE", std::nullopt);
    environment.emplace("SSL_CERT_DIR", std::nullopt);
    VelmoOptions options{.arguments = {"--auto-run"}, .environment = std::move(environment)};
    if (!limits.empty()) {
        // prlimit runs the program in its own place, so the process id stays the program's.
        options.arguments.insert(options.arguments.begin(), VELMO_BINARY);
        options.arguments.insert(options.arguments.begin(), limits.begin(), limits.end());
        options.executable = "/usr/bin/prlimit";
        options.program_name = "prlimit";
    }
    auto velmo = std::make_unique<VelmoProcess>(std::move(options));
    EXPECT_TRUE(velmo->wait_for_port()) << velmo->standard_error();
    return velmo;
}

// The log lines written so far, once `expected` has appeared (or after the wait for it).
std::string output_after(const VelmoProcess& velmo, const std::string& expected) {
    velmo.wait_for_output(expected);
    return velmo.standard_output();
}

std::string pattern_body(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        body[i] = static_cast<char>(i % 251);
    }
    return body;
}

std::optional<HttpResponse> get(const std::string& target, std::chrono::milliseconds timeout = 5s) {
    RawConnection connection;
    connection.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:15037\r\n\r\n");
    return connection.read_response(timeout);
}

class ProxyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(origin.ready());
        velmo = start_velmo(origin.http_url());
    }

    std::string host_line() const {
        return "Host: 127.0.0.1:" + std::to_string(origin.http_port) + "\r\n";
    }

    Origin origin;
    std::unique_ptr<VelmoProcess> velmo;
};

TEST_F(ProxyTest, ForwardsPathAndQueryUnchangedAndLogsThePath) {
    const struct {
        std::string target, at_origin, log_line;
    } cases[] = {
        {"/", "/", "proxy_request: GET \n"},
        {"/assets/app.js?v=3", "/assets/app.js?v=3", "proxy_request: GET assets/app.js\n"},
        {"/page?", "/page", "proxy_request: GET page\n"},
        {"/a%20b", "/a%20b", "proxy_request: GET a%20b\n"},
        {"/x/%41%2F?q=%20&r", "/x/%41%2F?q=%20&r", "proxy_request: GET x/%41%2F\n"},
        {"/bridge", "/bridge", "proxy_request: GET bridge\n"},
    };
    std::string log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto response = get(c.target);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 200u);
        EXPECT_EQ(response->body, "ok GET " + c.at_origin);
        EXPECT_EQ(origin.requests().back().target, c.at_origin);
        log += c.log_line;
        // Each line is readable as soon as it is written: no buffering holds it back.
        EXPECT_EQ(output_after(*velmo, log), log);
    }
}

TEST_F(ProxyTest, SendsNoneOfTheBrowsersFields) {
    const std::vector<std::string> browser_fields = {
        "Cookie: session=secret",   "Authorization: Bearer token",
        "Content-Type: text/plain", "User-Agent: browser/1.0",
        "Accept: text/html",        "Accept-Encoding: gzip, br",
        "Range: bytes=0-1",         "Origin: http://localhost:3002",
    };
    const struct {
        std::string method, body, head_at_origin;
    } cases[] = {
        {"GET", "", host_line() + "Accept: */*\r\n"},
        {"DELETE", "", host_line() + "Accept: */*\r\n"},
        {"POST", "", host_line() + "Accept: */*\r\nContent-Length: 0\r\n"},
        {"POST", "hello", host_line() + "Accept: */*\r\nTransfer-Encoding: chunked\r\n"},
        {"PATCH", "hello", host_line() + "Accept: */*\r\nTransfer-Encoding: chunked\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.body);
        const auto response = http_request(c.method, "/fields", browser_fields, c.body);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 200u);
        EXPECT_EQ(response->field("X-Origin"), "yes");
        const auto request = origin.requests().back();
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.head, c.head_at_origin);
        EXPECT_EQ(request.body, c.body);
    }
}

TEST_F(ProxyTest, PassesTheRequestBodyOnByteForByte) {
    const std::string binary = pattern_body(3 * 1024 * 1024 + 7);
    auto response =
        http_request("POST", "/upload", {"Content-Type: application/octet-stream"}, binary);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200u);
    EXPECT_TRUE(origin.requests().back().body == binary);

    // A body the browser sends chunked arrives the same.
    RawConnection connection;
    connection.send(
        "PUT /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\n\r\n");
    response = connection.read_response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(origin.requests().back().method, "PUT");
    EXPECT_EQ(origin.requests().back().body, "hello world");
}

TEST_F(ProxyTest, StreamsTheRequestBodyAsItArrives) {
    const std::string first = "the first part, ", rest = "and the rest that follows only later";
    RawConnection connection;
    connection.send("POST /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                    std::to_string(first.size() + rest.size()) + "\r\n\r\n" + first);
    // The origin holds the first chunk while the browser has not sent the rest: nothing waits for
    // the whole.
    const auto chunk = origin.wait_for("first-chunk", "/stream");
    ASSERT_TRUE(chunk.has_value());
    EXPECT_TRUE(first.starts_with(chunk->body)) << chunk->body;
    connection.send(rest);
    const auto response = connection.read_response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(origin.requests().back().body, first + rest);
}

TEST_F(ProxyTest, ForwardsStandardMethodsAndDeclinesOthersWithoutContact) {
    const struct {
        std::string method, target;
        bool forwarded;
        unsigned status;
        std::string body, log_line;
    } cases[] = {
        {"OPTIONS", "/m", true, 200, "ok OPTIONS /m", "proxy_request: OPTIONS m\n"},
        {"TRACE", "/m", true, 200, "ok TRACE /m", "proxy_request: TRACE m\n"},
        {"PUT", "/m", true, 200, "ok PUT /m", "proxy_request: PUT m\n"},
        {"DELETE", "/m", true, 200, "ok DELETE /m", "proxy_request: DELETE m\n"},
        {"PATCH", "/m", true, 200, "ok PATCH /m", "proxy_request: PATCH m\n"},
        {"CONNECT", "127.0.0.1:443", false, 404, "", "proxy_request: CONNECT 127.0.0.1:443\n"},
        {"PROPFIND", "/", false, 404, "", "proxy_request: PROPFIND \n"},
        {"PROPFIND", "/bridge/ping", false, 405, "HTTP method not allowed",
         "proxy_request: PROPFIND bridge/ping\n"},
    };
    std::string log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const auto before = origin.requests().size();
        const auto response = http_request(c.method, c.target);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, c.body);
        const auto requests = origin.requests();
        ASSERT_EQ(requests.size(), before + (c.forwarded ? 1 : 0));
        if (c.forwarded) {
            EXPECT_EQ(requests.back().method, c.method);
        }
        log += c.log_line;
        EXPECT_EQ(output_after(*velmo, log), log);
    }
}

TEST_F(ProxyTest, HeadAnswersCarryTheOriginsFieldsAndNoBody) {
    RawConnection connection;
    connection.send("HEAD /status/200 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto response = connection.read_response(5s, true);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->field("Content-Length"), "8");
    EXPECT_EQ(response->field("Content-Type"), "text/html");
    EXPECT_EQ(response->body, "");
    EXPECT_EQ(origin.requests().back().method, "HEAD");
    // No body bytes follow the head: the next answer on the connection starts where the head ended.
    connection.send("GET /next HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    response = connection.read_response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, "ok GET /next");
}

TEST_F(ProxyTest, PassesTheOriginsStatusFieldsAndBodyThrough) {
    const struct {
        std::string target;
        unsigned status;
        std::string body;
    } cases[] = {
        {"/status/404", 404, "page 404"}, {"/status/500", 500, "page 500"},
        {"/status/299", 299, "page 299"}, {"/status/599", 599, "page 599"},
        {"/status/204", 204, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto response = get(c.target);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, c.body);
        EXPECT_EQ(response->field("X-Origin"), "yes");
        EXPECT_EQ(response->field("Content-Type"), "text/html");
    }

    const auto response = get("/cookies");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->all("Set-Cookie"),
              (std::vector<std::string>{"a=1; Path=/", "b=2; HttpOnly"}));
    EXPECT_EQ(response->field("X-Between"), "1");
    EXPECT_EQ(response->body, "cookies");
}

TEST_F(ProxyTest, FollowsUpToTenRedirectsAndDeclinesALongerChain) {
    auto response = get("/redirect/10");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->body, "arrived");

    response = get("/redirect/11");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 404u);
    EXPECT_EQ(response->body, "");
    EXPECT_FALSE(response->field("Content-Type").has_value());
    const std::string log =
        "proxy_request: GET redirect/10\nproxy_request: GET redirect/11\n"
        "send request error: error following redirect for url (" +
        origin.http_url() + "/redirect/1)\n";
    EXPECT_EQ(output_after(*velmo, log), log);
}

TEST(ProxyFailureTest, AnUnreachableOriginIsDeclinedWithTheSendErrorLine) {
    // The test environment's default origin is a closed port.
    auto velmo = start_velmo("http://127.0.0.1:9");
    auto response = http_request("GET", "/x?y=1");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 404u);
    EXPECT_EQ(response->body, "");
    response = http_request("GET", "/bridge");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 400u);
    EXPECT_EQ(response->body, "Missing request header \"connection\"");
    const std::string log =
        "proxy_request: GET x\nsend request error: error sending request for url "
        "(http://127.0.0.1:9/x?y=1)\n"
        "proxy_request: GET bridge\nsend request error: error sending request for url "
        "(http://127.0.0.1:9/bridge)\n";
    EXPECT_EQ(output_after(*velmo, log), log);
}

TEST_F(ProxyTest, ALargeReplyArrivesWhole) {
    constexpr std::size_t SIZE = 50 * 1024 * 1024;
    const auto response = get("/big/" + std::to_string(SIZE), 30s);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->field("Content-Length"), std::to_string(SIZE));
    ASSERT_EQ(response->body.size(), SIZE);
    EXPECT_TRUE(response->body == pattern_body(SIZE));
}

TEST_F(ProxyTest, AHundredRequestsAtOnceAllComplete) {
    constexpr int REQUESTS = 100;
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (int i = 0; i < REQUESTS; ++i) {
        connections.push_back(std::make_unique<RawConnection>());
        connections.back()->send("GET /slow/300?n=" + std::to_string(i) +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    for (int i = 0; i < REQUESTS; ++i) {
        SCOPED_TRACE(i);
        const auto response = connections[i]->read_response(20s);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 200u);
        EXPECT_EQ(response->body, "slow /slow/300?n=" + std::to_string(i));
    }
    EXPECT_EQ(origin.requests().size(), static_cast<std::size_t>(REQUESTS));
}

TEST_F(ProxyTest, TwoFirstRequestsAtOnceShareOneClient) {
    auto first = std::async(std::launch::async, [] { return get("/slow/300?first"); });
    auto second = std::async(std::launch::async, [] { return get("/slow/300?second"); });
    for (auto* pending : {&first, &second}) {
        const auto response = pending->get();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 200u);
    }
    std::set<unsigned> first_connections;
    for (const auto& request : origin.requests()) {
        first_connections.insert(request.port);
    }
    // Later requests reuse the connections that the two first ones opened: one pool serves them
    // all.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(get("/again").has_value());
        EXPECT_TRUE(first_connections.contains(origin.requests().back().port));
    }
}

// Exchanges reuse the client's handles and connections: each request must reach the origin as if it
// were the first, with nothing of the one before (method, body, framing), whether it follows on the
// same browser connection or on a new one, which the server may give to another worker.
TEST_F(ProxyTest, EachRequestCarriesNothingOfTheOneBefore) {
    const struct {
        std::string method, body, framing;
    } cases[] = {
        {"POST", "first body", "Transfer-Encoding: chunked\r\n"},
        {"GET", "", ""},
        {"PUT", "", "Content-Length: 0\r\n"},
        {"HEAD", "", ""},
        {"PATCH", "patched", "Transfer-Encoding: chunked\r\n"},
        {"DELETE", "", ""},
        {"POST", "", "Content-Length: 0\r\n"},
        {"OPTIONS", "", ""},
        {"PUT", "put body", "Transfer-Encoding: chunked\r\n"},
        {"GET", "", ""},
    };
    const auto request_text = [](const auto& c, std::size_t i) {
        std::string text = c.method + " /seq/" + std::to_string(i) +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: a=1\r\n";
        if (!c.body.empty()) {
            text += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(c.body.size()) +
                    "\r\n";
        }
        return text + "\r\n" + c.body;
    };
    for (const bool same_connection : {true, false}) {
        SCOPED_TRACE(same_connection ? "one browser connection" : "a connection each");
        std::optional<RawConnection> kept;
        std::set<unsigned> origin_connections;
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const auto& c = cases[i];
            SCOPED_TRACE(c.method + " " + std::to_string(i));
            std::optional<RawConnection> fresh;
            auto& connection = same_connection ? (kept ? *kept : kept.emplace()) : fresh.emplace();
            const auto before = origin.requests().size();
            ASSERT_TRUE(connection.send(request_text(c, i)));
            const auto response = connection.read_response(5s, c.method == "HEAD");
            ASSERT_TRUE(response.has_value());
            EXPECT_EQ(response->status, 200u);
            const auto requests = origin.requests();
            ASSERT_EQ(requests.size(), before + 1);
            const auto& request = requests.back();
            EXPECT_EQ(request.method, c.method);
            EXPECT_EQ(request.target, "/seq/" + std::to_string(i));
            EXPECT_EQ(request.head, host_line() + "Accept: */*\r\n" + c.framing);
            EXPECT_EQ(request.body, c.body);
            origin_connections.insert(request.port);
        }
        // One request at a time needs one connection to the origin, whichever worker serves the
        // browser's connection.
        EXPECT_EQ(origin_connections.size(), 1u);
    }
}

// A fast origin's reply can be read by the same call that sent the request, before the event loop
// reports it; that late report must not make a resting connection look closed by the origin. The
// race is narrow: a new curl process for each request (a browser connection each, which the workers
// take in turn) keeps the processors busy enough between requests for it to show.
TEST_F(ProxyTest, RequestsOneAfterAnotherKeepTheirOriginConnection) {
    constexpr int REQUESTS = 300;
    for (int i = 0; i < REQUESTS; ++i) {
        const pid_t curl =
            spawn_program({"/usr/bin/curl", "--silent", "--fail", "--output", "/dev/null",
                           "http://127.0.0.1:15037/next?n=" + std::to_string(i)});
        int status = 0;
        ASSERT_EQ(::waitpid(curl, &status, 0), curl);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << i;
    }
    std::set<unsigned> origin_connections;
    for (const auto& request : origin.requests()) {
        origin_connections.insert(request.port);
    }
    EXPECT_EQ(origin_connections.size(), 1u);
    EXPECT_EQ(velmo->diagnostics(), "");
}

TEST_F(ProxyTest, ABrowserLeavingAbandonsTheExchange) {
    auto connection = std::make_unique<RawConnection>();
    connection->send("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(origin.wait_for("hold", "/hold").has_value());
    connection.reset();
    // The origin sees its connection closed: the exchange was dropped, not left to run.
    const auto ended = origin.wait_for("hold-ended", "closed");
    ASSERT_TRUE(ended.has_value());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(velmo->standard_output(), "proxy_request: GET hold\n");
    EXPECT_EQ(velmo->diagnostics(), "");

    const auto response = get("/after");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, "ok GET /after");
}

TEST_F(ProxyTest, ABrowserThatStopsPartWayThroughItsBodyIsLetGo) {
    RawConnection connection;
    connection.send(
        "POST /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nthe first part");
    ASSERT_TRUE(origin.wait_for("first-chunk", "/stream").has_value());
    // The body ends early: the exchange is dropped and the connection closed, rather than read
    // again for a rest that never comes.
    ::shutdown(connection.native_handle(), SHUT_WR);
    EXPECT_TRUE(connection.closed_by_peer());

    const auto response = get("/after");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, "ok GET /after");
}

TEST(ProxyTlsTest, VerifiesTheOriginAgainstTheConfiguredRoots) {
    TempDir dir;
    const TestCertificates certificates(dir.path());
    ASSERT_TRUE(certificates.made);
    const Origin origin({.certificates = &certificates});
    ASSERT_TRUE(origin.ready());
    const auto hashed = dir.path() / "roots";
    std::filesystem::create_directory(hashed);
    std::filesystem::copy_file(certificates.ca, hashed / "ca.pem");
    ASSERT_TRUE(run_command("openssl rehash " + hashed.string()).succeeded());

    // Under wine only the first case tells anything: curl's Schannel has no certificate
    // directory (it refuses CURLOPT_CAPATH), and the validation it leaves to Schannel when given
    // no file accepts a root that no store holds, which Windows would refuse.
    const struct {
        std::string name;
        Environment environment;
        bool trusted;
        bool under_wine;
    } cases[] = {
        {"SSL_CERT_FILE", {{"SSL_CERT_FILE", program_path(certificates.ca)}}, true, true},
        {"SSL_CERT_DIR", {{"SSL_CERT_DIR", program_path(hashed)}}, true, false},
        {"system roots", {}, false, false},
    };
    // Curl's Schannel matches the certificate's names only, not its addresses.
    const auto url = under_wine() ? origin.https_url_by_name() : origin.https_url();
    std::size_t trusted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (under_wine() && !c.under_wine) {
            continue;
        }
        trusted += c.trusted ? 1 : 0;
        auto velmo = start_velmo(url, c.environment);
        const auto response = get("/secure");
        ASSERT_TRUE(response.has_value());
        if (c.trusted) {
            EXPECT_EQ(response->status, 200u)
                << velmo->standard_output() << velmo->standard_error();
            EXPECT_EQ(response->body, "ok GET /secure");
        } else {
            EXPECT_EQ(response->status, 404u);
            const std::string log =
                "proxy_request: GET secure\nsend request error: error sending request for url (" +
                url + "/secure)\n";
            EXPECT_EQ(output_after(*velmo, log), log);
        }
    }
    EXPECT_EQ(origin.requests("https").size(), trusted);
}

TEST(ProxyVariablesTest, HonoursTheProxyVariablesInEitherCase) {
    const Origin origin;
    ASSERT_TRUE(origin.ready());
    const std::string proxy = "http://127.0.0.1:" + std::to_string(origin.proxy_port);
    const std::string secure_origin = "https://127.0.0.1:1";
    const struct {
        std::string name, origin;
        Environment environment;
        std::string at_proxy;  // the request line's method and target at the proxy, empty when it
                               // went direct
    } cases[] = {
        {"HTTP_PROXY",
         origin.http_url(),
         {{"HTTP_PROXY", proxy}},
         "GET " + origin.http_url() + "/p"},
        {"http_proxy",
         origin.http_url(),
         {{"http_proxy", proxy}},
         "GET " + origin.http_url() + "/p"},
        {"ALL_PROXY", origin.http_url(), {{"ALL_PROXY", proxy}}, "GET " + origin.http_url() + "/p"},
        {"all_proxy", origin.http_url(), {{"all_proxy", proxy}}, "GET " + origin.http_url() + "/p"},
        {"NO_PROXY", origin.http_url(), {{"HTTP_PROXY", proxy}, {"NO_PROXY", "127.0.0.1"}}, ""},
        {"no_proxy", origin.http_url(), {{"http_proxy", proxy}, {"no_proxy", "127.0.0.1"}}, ""},
        {"HTTPS_PROXY", secure_origin, {{"HTTPS_PROXY", proxy}}, "CONNECT 127.0.0.1:1"},
        {"https_proxy", secure_origin, {{"https_proxy", proxy}}, "CONNECT 127.0.0.1:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = origin.requests("proxy").size();
        auto velmo = start_velmo(c.origin, c.environment);
        const auto response = get("/p");
        ASSERT_TRUE(response.has_value());
        const auto at_proxy = origin.requests("proxy");
        if (c.at_proxy.empty()) {
            EXPECT_EQ(at_proxy.size(), before);
            EXPECT_EQ(response->body, "ok GET /p");
        } else {
            ASSERT_EQ(at_proxy.size(), before + 1);
            EXPECT_EQ(at_proxy.back().method + " " + at_proxy.back().target, c.at_proxy);
            if (c.at_proxy.starts_with("GET")) {
                EXPECT_EQ(response->body, "via proxy");
            } else {
                // The proxy refused the tunnel: no reply from the origin, so the request is
                // declined.
                EXPECT_EQ(response->status, 404u);
                EXPECT_TRUE(velmo->wait_for_output(
                    "send request error: error sending request for url (" + c.origin + "/p)\n"))
                    << velmo->standard_output();
            }
        }
    }
}

// What the program holds of the machine, as the kernel counts it.

// A figure in kB of /proc/PID/status ("VmRSS", say), in bytes.
std::size_t memory_figure(pid_t pid, std::string_view name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
            return std::stoul(line.substr(name.size() + 1)) * 1024;
        }
    }
    return 0;
}

std::size_t resident_bytes(pid_t pid) {
    return memory_figure(pid, "VmRSS");
}

// Bytes have arrived on the connection and wait there, unread.
bool has_unread_bytes(const RawConnection& connection) {
    char byte;
    return ::recv(connection.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

// An HTTP/2 client written by hand, so that it can ask for replies and never open its
// flow-control window for them.
std::string http2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                        std::string_view payload) {
    std::string bytes;
    for (int shift : {16, 8, 0}) {
        bytes += static_cast<char>(payload.size() >> shift);
    }
    bytes += static_cast<char>(type);
    bytes += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0}) {
        bytes += static_cast<char>(stream >> shift);
    }
    return bytes + std::string(payload);
}

// The preface, empty SETTINGS, then a GET for `target` on each of `streams` streams. Header fields
// go as HPACK literals without indexing; every name and value here is shorter than 127 bytes.
std::string http2_gets(const std::string& target, int streams) {
    constexpr std::uint8_t HEADERS = 0x1, SETTINGS = 0x4, END_STREAM = 0x1, END_HEADERS = 0x4;
    std::string block;
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {":method", "GET"}, {":scheme", "http"}, {":path", target}, {":authority", "x"}}) {
        block += '\0';
        block += static_cast<char>(name.size());
        block += name;
        block += static_cast<char>(value.size());
        block += value;
    }
    std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + http2_frame(SETTINGS, 0, 0, "");
    for (int i = 0; i < streams; ++i) {
        bytes += http2_frame(HEADERS, END_HEADERS | END_STREAM, 2 * i + 1, block);
    }
    return bytes;
}

// Large replies are held whole until their clients take them; once the clients have gone, the
// memory goes back to the system rather than staying with the allocator.
TEST_F(ProxyTest, MemoryOfLargeRepliesGoesBackOnceTheirClientsLeave) {
#ifdef VELMO_SANITIZE
    GTEST_SKIP() << "the sanitizers' allocator keeps freed memory and needs all the address space";
#endif
    if (under_wine()) {
        GTEST_SKIP() << "measures what glibc's allocator gives back to Linux";
    }
    constexpr std::size_t REPLY_SIZE = 3 * 1024 * 1024;
    constexpr std::size_t MIB = 1024 * 1024;
    // Allowance for what the client and the runtime keep once they have been used.
    constexpr std::size_t SLACK = 64 * MIB;
    const std::string target = "/big/" + std::to_string(REPLY_SIZE);
    const struct {
        std::string name;
        int connections;
        int streams;  // per connection; none for HTTP/1.1
    } cases[] = {
        {"HTTP/1.1 clients that do not read", 128, 0},
        {"HTTP/2 clients that open no window", 2, 64},
    };
    const auto start = resident_bytes(velmo->pid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = origin.requests().size();
        std::vector<std::unique_ptr<RawConnection>> clients;
        for (int i = 0; i < c.connections; ++i) {
            clients.push_back(std::make_unique<RawConnection>());
            ASSERT_TRUE(clients.back()->send(
                c.streams == 0 ? "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                               : http2_gets(target, c.streams)));
        }
        const auto replies = static_cast<std::size_t>(c.connections * std::max(c.streams, 1));
        ASSERT_TRUE(eventually([&] { return origin.requests().size() >= before + replies; }, 60s));
        // Every reply has reached the browser's side: each HTTP/1.1 client has the start of its
        // reply waiting, and the HTTP/2 replies are held (their windows let almost nothing out).
        ASSERT_TRUE(eventually(
            [&] {
                return c.streams == 0
                           ? std::ranges::all_of(
                                 clients, [](auto& client) { return has_unread_bytes(*client); })
                           : resident_bytes(velmo->pid()) >= start + replies * REPLY_SIZE * 3 / 4;
            },
            60s))
            << resident_bytes(velmo->pid()) / MIB << " MiB resident";
        const auto held = resident_bytes(velmo->pid());
        clients.clear();
        EXPECT_TRUE(eventually([&] { return resident_bytes(velmo->pid()) <= start + SLACK; }, 5s))
            << "started with " << start / MIB << " MiB, held " << held / MIB << " MiB, "
            << resident_bytes(velmo->pid()) / MIB << " MiB after the clients left";
        // The program goes on serving.
        const auto response = get("/after");
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->body, "ok GET /after");
    }
}

// An exchange that fails on this side, here for a reply larger than the memory left, ends alone:
// the browser learns that the gateway failed, one diagnostic line says why, and the program goes
// on.
TEST_F(ProxyTest, AReplyLargerThanTheMemoryLeftEndsOnlyItsExchange) {
#ifdef VELMO_SANITIZE
    GTEST_SKIP() << "the sanitizers' allocator keeps freed memory and needs all the address space";
#endif
    if (under_wine()) {
        GTEST_SKIP() << "limits the program's address space with a Linux resource limit";
    }
    constexpr std::size_t MIB = 1024 * 1024;
    constexpr std::size_t HEADROOM = 512 * MIB;
    constexpr std::size_t REPLY_SIZE = 2048 * MIB;
    ASSERT_TRUE(get("/before").has_value());
    // Address space for the program as it stands and some more, far less than the reply needs.
    const auto limit = std::to_string(memory_figure(velmo->pid(), "VmSize") + HEADROOM);
    ASSERT_TRUE(run_command("prlimit --pid " + std::to_string(velmo->pid()) + " --as=" + limit +
                            ":" + limit)
                    .succeeded());

    const auto response = get("/huge/" + std::to_string(REPLY_SIZE), 60s);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 502u);
    EXPECT_EQ(response->body, "");
    EXPECT_TRUE(velmo->wait_for_error("failed: std::bad_alloc\n")) << velmo->diagnostics();
    EXPECT_EQ(std::ranges::count(velmo->diagnostics(), '\n'), 1) << velmo->diagnostics();

    const auto after = get("/after");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->body, "ok GET /after");
}

// Room for the program's descriptors, well below the usual soft limit, so that a test can fill it.
constexpr unsigned DESCRIPTOR_LIMIT = 256;
const std::string DESCRIPTOR_LIMIT_OPTION =
    "--nofile=" + std::to_string(DESCRIPTOR_LIMIT) + ":" + std::to_string(DESCRIPTOR_LIMIT);
// Descriptors that may stay open beyond the starting count once everything is idle again.
constexpr std::size_t DESCRIPTOR_SLACK = 6;

// The program's descriptors once every worker has served a connection (each makes its event loop's
// descriptors on first use), before any proxied request.
std::size_t descriptors_at_rest(const VelmoProcess& velmo) {
    for (int i = 0; i < 8; ++i) {
        http_request("GET", "/bridge/ping");
    }
    // The last connection's end may still be closing.
    std::this_thread::sleep_for(100ms);
    return open_descriptors(velmo.pid());
}

// Connections to the origin are kept for reuse, but never at the cost of the descriptors that the
// listener and the relays need: a kept connection that the origin closes is closed too.
TEST(ProxyDescriptorTest, KeptOriginConnectionsEndWithTheOriginsAndLeaveRoomForClients) {
    if (under_wine()) {
        GTEST_SKIP() << "limits the program's descriptors with a Linux resource limit";
    }
    const Origin origin({.idle_seconds = "1"});
    ASSERT_TRUE(origin.ready());
    auto velmo = start_velmo(origin.http_url(), {}, {DESCRIPTOR_LIMIT_OPTION});
    const auto pid = velmo->pid();
    const auto baseline = descriptors_at_rest(*velmo);

    // More exchanges at once than the limit has room for, on one HTTP/2 connection.
    const auto load = run_command("h2load -n 120 -c 1 -m 120 http://127.0.0.1:15037/slow/500");
    ASSERT_TRUE(load.succeeded()) << load.output;
    // The origin closes each connection after a second of rest; the proxy's ends follow.
    EXPECT_TRUE(
        eventually([&] { return open_descriptors(pid) <= baseline + DESCRIPTOR_SLACK; }, 5s))
        << baseline << " descriptors at the start, " << open_descriptors(pid) << " now";

    // Fresh clients, all at once, are all served.
    constexpr int CLIENTS = 20;
    std::vector<std::unique_ptr<RawConnection>> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.push_back(std::make_unique<RawConnection>());
        clients.back()->send("GET /fresh?n=" + std::to_string(i) +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    for (int i = 0; i < CLIENTS; ++i) {
        SCOPED_TRACE(i);
        const auto response = clients[i]->read_response(10s);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->body, "ok GET /fresh?n=" + std::to_string(i));
    }
}

}  // namespace
}  // namespace velmo::testing
