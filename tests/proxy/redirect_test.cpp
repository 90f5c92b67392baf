// Redirects of the web app, in the test's own process: followed while they stay on its origin, and
// otherwise handed to the browser as the origin's own reply, so that nothing from another site is
// ever served from the local server's origin, which may open the ADB relay.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "proxy/in_process.h"
#include "proxy/transfer.h"
#include "support/recording_origin.h"
#include "support/velmo_process.h"

namespace velmo::testing {
namespace {

using proxy_detail::redirected_method;
using proxy_detail::same_origin;

TEST(SameOrigin, IsSchemeHostAndPortAfterNormalisation) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"http://a.example/x", "http://a.example/y?z", true},
        {"http://a.example/x", "http://A.Example:80/y", true},
        {"https://a.example", "https://a.example:443/", true},
        {"HTTP://a.example", "http://a.example/", true},
        {"http://a.example", "http://user:secret@a.example/", true},
        {"http://127.0.0.1:15037/", "http://127.0.0.1:15037/bridge", true},
        {"http://a.example", "https://a.example", false},
        {"http://a.example", "http://a.example:8080/", false},
        {"https://a.example", "https://a.example:80/", false},
        {"http://a.example", "http://b.example/", false},
        {"http://a.example", "http://a.example.b.example/", false},
        {"http://127.0.0.1:8080", "http://localhost:8080/", false},
        {"http://a.example", "ftp://a.example/", false},
        {"http://a.example", "not a url", false},
        {"http://a.example", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " and " << c.b;
        EXPECT_EQ(same_origin(c.b, c.a), c.same) << c.b << " and " << c.a;
    }
}

TEST(RedirectedMethod, FollowsCurlsRulesAndNeverSendsABodyAgain) {
    struct Case {
        const char* method;
        long status;
        bool sends_body;
        std::optional<std::string_view> next;
    };
    const Case cases[] = {
        {"GET", 301, false, "GET"},         {"GET", 308, false, "GET"},
        {"HEAD", 302, false, "HEAD"},       {"HEAD", 303, false, "HEAD"},
        {"POST", 301, true, "GET"},         {"POST", 302, true, "GET"},
        {"POST", 303, true, "GET"},         {"PUT", 303, true, "GET"},
        {"DELETE", 303, false, "GET"},      {"POST", 307, false, "POST"},
        {"DELETE", 302, false, "DELETE"},   {"POST", 307, true, std::nullopt},
        {"POST", 308, true, std::nullopt},  {"PUT", 301, true, std::nullopt},
        {"PATCH", 302, true, std::nullopt}, {"GET", 307, true, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redirected_method(c.method, c.status, c.sends_body), c.next)
            << c.method << " " << c.status << (c.sends_body ? " with a body" : "");
    }
}

// Each request that reached `origin`, as "METHOD TARGET".
std::vector<std::string> targets(const Origin& origin) {
    std::vector<std::string> found;
    for (const auto& request : origin.requests()) {
        found.push_back(request.method + " " + request.target);
    }
    return found;
}

std::string field(const ProxyReply& reply, std::string_view name) {
    for (const auto& [n, value] : reply.fields) {
        if (n == name) {
            return value;
        }
    }
    return "(none)";
}

// The web app, another site on another port, and the event loop of the requests. The proxy reads
// the web app's origin once, at its first request, and keeps idle connections registered with the
// loops that used them, so every test of the process shares them, as the server's connections
// share its loops.
class Redirects : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        web_app = new Origin;
        elsewhere = new Origin;
        loop = new Loop;
        ASSERT_NO_FATAL_FAILURE(use_as_web_app(*web_app));
    }
    static void TearDownTestSuite() {
        delete loop;
        delete web_app;
        delete elsewhere;
    }
    void SetUp() override {
        ASSERT_TRUE(web_app->ready());
        ASSERT_TRUE(elsewhere->ready());
        web_app_before = web_app->requests().size();
    }

    // What reached the web app during this test.
    std::vector<std::string> web_app_targets() const {
        auto all = targets(*web_app);
        return {all.begin() + static_cast<std::ptrdiff_t>(web_app_before), all.end()};
    }

    static inline Origin* web_app = nullptr;
    static inline Origin* elsewhere = nullptr;
    static inline Loop* loop = nullptr;
    std::size_t web_app_before = 0;
};

TEST_F(Redirects, WithinTheOriginAreFollowed) {
    const std::string same = "127.0.0.1:" + std::to_string(web_app->http_port);
    struct Case {
        std::string location;
        std::string arrives_at;
    };
    const Case cases[] = {
        {"/landing", "/landing"},
        {"landing?x=1", "/to/landing?x=1"},
        {"../landing", "/landing"},
        {"http://" + same + "/landing", "/landing"},
        {"HTTP://" + same + "/landing", "/landing"},
        {"//" + same + "/landing", "/landing"},
    };
    for (const int status : {301, 302, 303, 307, 308}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(status) + " to " + c.location);
            const auto before = web_app->requests().size();
            const auto reply = fetch(*loop, "GET", "to/" + std::to_string(status), c.location);
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->status, 200u);
            EXPECT_EQ(reply->body, "ok GET " + c.arrives_at);
            const auto all = targets(*web_app);
            EXPECT_EQ(
                std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before),
                                         all.end()),
                (std::vector<std::string>{"GET /to/" + std::to_string(status) + "?" + c.location,
                                          "GET " + c.arrives_at}));
        }
    }
}

TEST_F(Redirects, LeavingTheOriginGoToTheBrowserAsTheOriginsReply) {
    const std::string port = std::to_string(web_app->http_port);
    const std::string other_port = std::to_string(elsewhere->http_port);
    const std::string cases[] = {
        // Another host, on the same port and on the default one.
        "http://localhost:" + port + "/landing",
        "http://elsewhere.example/landing",
        "//elsewhere.example/landing",
        // Another scheme, on the same host and port.
        "https://127.0.0.1:" + port + "/landing",
        // Another port of the same host.
        "http://127.0.0.1:" + other_port + "/landing",
        "http://127.0.0.1/landing",
        // No web address at all.
        "ftp://127.0.0.1:" + port + "/landing",
        "javascript:alert(1)",
    };
    for (const int status : {301, 302, 303, 307, 308}) {
        for (const auto& location : cases) {
            SCOPED_TRACE(std::to_string(status) + " to " + location);
            const auto reply = fetch(*loop, "GET", "to/" + std::to_string(status), location);
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->status, static_cast<unsigned>(status));
            EXPECT_EQ(field(*reply, "location"), location);
            EXPECT_EQ(reply->body, "moved");
        }
    }
    std::vector<std::string> expected;
    for (const int status : {301, 302, 303, 307, 308}) {
        for (const auto& location : cases) {
            expected.push_back("GET /to/" + std::to_string(status) + "?" + location);
        }
    }
    EXPECT_EQ(web_app_targets(), expected);
    EXPECT_TRUE(elsewhere->requests().empty());
}

TEST_F(Redirects, ABodyIsNeverSentTwice) {
    // A POST redirected by 303 goes on as a GET without its body.
    auto reply = fetch(*loop, "POST", "to/303", "/landing", std::make_shared<WholeBody>("hello"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, "ok GET /landing");
    auto requests = web_app->requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2].body, "hello");
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().body, "");

    // A 307 keeps the method, and the body went out as it came: the browser follows it and sends
    // its body again itself.
    reply = fetch(*loop, "POST", "to/307", "/landing", std::make_shared<WholeBody>("hello"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 307u);
    EXPECT_EQ(field(*reply, "location"), "/landing");
    EXPECT_EQ(web_app->requests().back().target, "/to/307?/landing");

    // Without a body there is nothing to send again.
    reply = fetch(*loop, "POST", "to/307", "/landing");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "ok POST /landing");
}

TEST_F(Redirects, ATooLongChainWithinTheOriginIsASendError) {
    auto reply = fetch(*loop, "GET", "redirect/10");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "arrived");

    ::testing::internal::CaptureStdout();
    reply = fetch(*loop, "GET", "redirect/11");
    const auto log = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(reply.has_value());
    EXPECT_EQ(log,
              "proxy_request: GET redirect/11\nsend request error: error following redirect for "
              "url (" +
                  web_app->http_url() + "/redirect/1)\n");
    EXPECT_EQ(web_app_targets().size(), 11u + 11u);
}

}  // namespace
}  // namespace velmo::testing
