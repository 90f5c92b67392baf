// The rules that sort requests, case by case: refusal merging, path matching, both forms of the
// origin check, the handshake conditions in their order, and reading the configured origins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "refusal_cases.h"
#include "server/routes.h"

namespace velmo {
namespace {

const OriginPolicy POLICY{
    {"https://app.velmo.dev", "https://beta.velmo.dev", "http://localhost:3002"}};
constexpr std::string_view KEY = testing::WEBSOCKET_KEY;
constexpr std::string_view ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

BridgeRequest handshake(std::string_view target) {
    return {.method = "GET",
            .target = target,
            .connection = "Upgrade",
            .upgrade = "websocket",
            .sec_websocket_version = "13",
            .sec_websocket_key = KEY};
}

BridgeRequest get(std::string_view target) {
    return {.method = "GET", .target = target};
}

// The request as the routes see it: the first value of each field they read.
BridgeRequest bridge_request(const testing::RefusedRequest& c) {
    const auto field = [&](std::string_view name) -> std::optional<std::string_view> {
        for (const auto& [n, value] : c.fields) {
            if (std::ranges::equal(n, name, [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == b;
                })) {
                return value;
            }
        }
        return std::nullopt;
    };
    return {.method = c.method,
            .target = c.target,
            .origin = field("origin"),
            .connection = field("connection"),
            .upgrade = field("upgrade"),
            .sec_websocket_version = field("sec-websocket-version"),
            .sec_websocket_key = field("sec-websocket-key"),
            .access_control_request_method = field("access-control-request-method")};
}

Refusal refusal(const testing::Refused& refused) {
    return {refused.status, refused.body};
}

std::string describe(const BridgeOutcome& outcome) {
    if (const auto* ping = std::get_if<PingAnswer>(&outcome)) {
        return "ping " + ping->allow_origin.value_or("-");
    }
    if (const auto* upgrade = std::get_if<UpgradeAnswer>(&outcome)) {
        return "101 " + upgrade->accept_key;
    }
    const auto& refusal = std::get<Refusal>(outcome);
    return std::to_string(refusal.status) + " " + refusal.body;
}

TEST(MergeRefusals, NotFoundAndMethodNotAllowedGiveWayThenHigherStatusThenLater) {
    const Refusal missing = missing_header("connection");
    const Refusal invalid = invalid_header("upgrade");
    const struct {
        Refusal earlier, later, expected;
    } cases[] = {
        {not_found(), method_not_allowed(), method_not_allowed()},
        {method_not_allowed(), not_found(), method_not_allowed()},
        {not_found(), not_found(), not_found()},
        {method_not_allowed(), missing, missing},
        {missing, method_not_allowed(), missing},
        {origin_not_allowed(), missing, origin_not_allowed()},
        {missing, origin_not_allowed(), origin_not_allowed()},
        {missing, invalid, invalid},
        {invalid, missing, missing},
        {not_found(), no_upgrade_token(), no_upgrade_token()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(merge_refusals(c.earlier, c.later), c.expected)
            << c.earlier.status << " " << c.earlier.body << " + " << c.later.status << " "
            << c.later.body;
    }
}

TEST(Refusals, CarryTheirExactTextsAndContentType) {
    EXPECT_EQ(not_found(), refusal(testing::NOT_FOUND));
    EXPECT_EQ(method_not_allowed(), refusal(testing::METHOD_NOT_ALLOWED));
    EXPECT_EQ(origin_not_allowed(), refusal(testing::ORIGIN_NOT_ALLOWED));
    EXPECT_EQ(preflight_method_not_allowed(), refusal(testing::PREFLIGHT_METHOD_NOT_ALLOWED));
    EXPECT_EQ(missing_header("sec-websocket-key"),
              refusal(testing::missing_header("sec-websocket-key")));
    EXPECT_EQ(invalid_header("upgrade"), refusal(testing::invalid_header("upgrade")));
    EXPECT_EQ(no_upgrade_token(), refusal(testing::NO_UPGRADE_TOKEN));
    EXPECT_EQ(refusal_content_type(not_found()), "");
    EXPECT_EQ(refusal_content_type(method_not_allowed()), testing::REFUSAL_CONTENT_TYPE);
}

// The shared table of refused requests (refusal_cases.h), which the black-box tests send over
// HTTP/1.1 and HTTP/2.
TEST(DispatchBridgeGroup, RefusesEachRefusedRequest) {
    for (const auto& c : testing::refused_requests()) {
        const auto outcome = dispatch_bridge_group(POLICY, bridge_request(c));
        EXPECT_EQ(describe(outcome), std::to_string(c.refusal.status) + " " + c.refusal.body)
            << testing::describe(c);
        if (const auto* refused = std::get_if<Refusal>(&outcome)) {
            EXPECT_EQ(refusal_content_type(*refused),
                      c.refusal.status == 404 ? "" : testing::REFUSAL_CONTENT_TYPE)
                << testing::describe(c);
        }
    }
}

// The paths refused are in the shared table.
TEST(DispatchBridgeGroup, MatchesPathsSegmentBySegment) {
    const struct {
        BridgeRequest request;
        std::string expected;
    } cases[] = {
        {get("/bridge/ping"), "ping -"},
        {get("/bridge/ping/"), "ping -"},
        {get("/bridge/ping?x=1"), "ping -"},
        {handshake("/bridge"), "101 " + std::string(ACCEPT)},
        {handshake("/bridge/"), "101 " + std::string(ACCEPT)},
        {handshake("/bridge?x=1"), "101 " + std::string(ACCEPT)},
        // A handshake on the ping path is just a ping.
        {handshake("/bridge/ping"), "ping -"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(dispatch_bridge_group(POLICY, c.request)), c.expected)
            << c.request.target;
    }
}

// The origins and methods refused are in the shared table, but for HEAD, which the black-box tests
// send on their own.
TEST(DispatchBridgeGroup, PingFormOfTheOriginCheck) {
    const auto with = [](std::string_view method, std::optional<std::string_view> origin,
                         std::optional<std::string_view> request_method = std::nullopt) {
        BridgeRequest request{.method = method, .target = "/bridge/ping", .origin = origin};
        request.access_control_request_method = request_method;
        return describe(dispatch_bridge_group(POLICY, request));
    };
    EXPECT_EQ(with("GET", "http://localhost:3002"), "ping http://localhost:3002");
    EXPECT_EQ(with("GET", "https://app.velmo.dev"), "ping https://app.velmo.dev");
    EXPECT_EQ(with("GET", "https://beta.velmo.dev"), "ping https://beta.velmo.dev");
    EXPECT_EQ(with("GET", std::nullopt), "ping -");
    EXPECT_EQ(with("HEAD", std::nullopt), "405 " + testing::METHOD_NOT_ALLOWED.body);
}

// The origins refused are in the shared table.
TEST(DispatchBridgeGroup, WebSocketFormOfTheOriginCheck) {
    const auto with = [](std::optional<std::string_view> origin) {
        BridgeRequest request = handshake("/bridge");
        request.origin = origin;
        return describe(dispatch_bridge_group(POLICY, request));
    };
    const std::string accepted = "101 " + std::string(ACCEPT);
    for (std::optional<std::string_view> origin :
         {std::optional<std::string_view>{},
          std::optional<std::string_view>{"http://localhost:3002"},
          std::optional<std::string_view>{"https://app.velmo.dev"},
          std::optional<std::string_view>{"http://127.0.0.1:15037"},
          std::optional<std::string_view>{"http://localhost:15037"}}) {
        EXPECT_EQ(with(origin), accepted) << origin.value_or("(none)");
    }
}

// Each condition broken, and several at once, are in the shared table; these are the forms that
// pass.
TEST(DispatchBridgeGroup, HandshakeConditionsHoldInTheseForms) {
    const auto with = [](auto change) {
        BridgeRequest request = handshake("/bridge");
        change(request);
        return describe(dispatch_bridge_group(POLICY, request));
    };
    using R = BridgeRequest&;
    const std::string accepted = "101 " + std::string(ACCEPT);
    EXPECT_EQ(with([](R r) { r.connection = "keep-alive, Upgrade"; }), accepted);
    EXPECT_EQ(with([](R r) { r.connection = "UPGRADE"; }), accepted);
    EXPECT_EQ(with([](R r) { r.upgrade = "WebSocket"; }), accepted);
    // The key is used as it is, whatever its length or encoding.
    EXPECT_EQ(with([](R r) { r.sec_websocket_key = "short"; }),
              "101 " + websocket_accept_key("short"));
}

TEST(WebSocketAcceptKey, FollowsTheProtocolsExample) {
    EXPECT_EQ(websocket_accept_key(KEY), ACCEPT);
    EXPECT_EQ(websocket_accept_key("x").size(), 28u);
}

TEST(BuildOriginPolicy, PrintsWellFormedOriginsBackAndRefusesOthers) {
    const std::vector<std::string> good = {"https://app.velmo.dev", "http://localhost:3002",
                                           "http://127.0.0.1:8080", "https://[::1]:8443"};
    const auto policy = build_origin_policy(good);
    ASSERT_TRUE(policy.has_value());
    EXPECT_EQ(policy->allowed_origins, good);

    for (std::string bad :
         {"app.velmo.dev", "https://", "://host", "https://user@host", "https://host:port",
          "https://host/path", "https://host:0", "1http://host", ""}) {
        const auto refused = build_origin_policy({"http://localhost:3002", bad});
        ASSERT_FALSE(refused.has_value()) << bad;
        EXPECT_NE(refused.error().find("\"" + bad + "\""), std::string::npos) << refused.error();
    }
}

TEST(RequestTarget, PathAndQueryAsReceived) {
    const struct {
        std::string_view target, path, query;
    } cases[] = {
        {"/", "", ""},
        {"/a/b", "a/b", ""},
        {"//a", "/a", ""},
        {"/assets/app.js?v=3", "assets/app.js", "v=3"},
        {"/page?", "page", ""},
        {"/a%20b?q=%20&x", "a%20b", "q=%20&x"},
        {"http://127.0.0.1:15037/bridge/ping?x", "bridge/ping", "x"},
        {"http://127.0.0.1:15037", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(target_path(c.target), c.path) << c.target;
        EXPECT_EQ(target_query(c.target), c.query) << c.target;
    }
}

}  // namespace
}  // namespace velmo
