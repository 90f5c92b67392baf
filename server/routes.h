// The bridge's own routes and the rules that sort requests: path matching, the origin check, the
// refusals and how they merge. Pure functions of the request head, so each rule has a table of
// cases.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmo {

inline constexpr std::string_view BRIDGE_SEGMENT = "bridge";
inline constexpr std::string_view PING_SEGMENT = "ping";
// Pages the server itself delivers through the fallback route; the WebSocket route accepts them
// too.
inline constexpr std::string_view BRIDGE_OWN_ORIGINS[] = {"http://127.0.0.1:15037",
                                                          "http://localhost:15037"};

// What an alternative answers when it does not take a request. An empty body for not found only.
struct Refusal {
    unsigned status = 404;
    std::string body;

    bool operator==(const Refusal&) const = default;
};

Refusal not_found();
Refusal method_not_allowed();
Refusal origin_not_allowed();
Refusal preflight_method_not_allowed();
Refusal missing_header(std::string_view lower_case_name);
Refusal invalid_header(std::string_view lower_case_name);
Refusal no_upgrade_token();

// Which of two refusals answers when both alternatives refused; `later` is from the alternative
// tried second.
Refusal merge_refusals(const Refusal& earlier, const Refusal& later);

// The Content-Type a refusal's reply carries, or empty for not found, whose reply has none.
std::string_view refusal_content_type(const Refusal& refusal);

// The origins that may use the bridge, normalised once at start-up and read-only afterwards.
struct OriginPolicy {
    std::vector<std::string> allowed_origins;
};

// Reads each configured origin as "scheme://host[:port]" and prints it back; fails with a message
// naming the first text that cannot be read that way.
std::expected<OriginPolicy, std::string> build_origin_policy(
    const std::vector<std::string>& origins);

// The production, beta and local development origins.
std::vector<std::string> configured_origins();

// The parts of a request that the bridge routes look at: the first value of each field, if present.
struct BridgeRequest {
    std::string_view method;
    std::string_view target;
    std::optional<std::string_view> origin;
    std::optional<std::string_view> connection;
    std::optional<std::string_view> upgrade;
    std::optional<std::string_view> sec_websocket_version;
    std::optional<std::string_view> sec_websocket_key;
    std::optional<std::string_view> access_control_request_method;
};

// GET /bridge/ping: 200 with an empty body, and Access-Control-Allow-Origin when an allowed Origin
// was sent.
struct PingAnswer {
    std::optional<std::string> allow_origin;
    bool operator==(const PingAnswer&) const = default;
};

// A valid WebSocket opening handshake on /bridge: 101 with this Sec-WebSocket-Accept value.
struct UpgradeAnswer {
    std::string accept_key;
    bool operator==(const UpgradeAnswer&) const = default;
};

using BridgeOutcome = std::variant<PingAnswer, UpgradeAnswer, Refusal>;

// The bridge group: the ping route, then the WebSocket route. Keeps no state.
BridgeOutcome dispatch_bridge_group(const OriginPolicy& policy, const BridgeRequest& request);

// The two forms of the origin check. The ping form knows only the allowed origins and yields the
// value to echo; the WebSocket form also accepts the server's own origins.
std::expected<std::optional<std::string>, Refusal> check_origin_ping(const OriginPolicy& policy,
                                                                     const BridgeRequest& request);
std::expected<void, Refusal> check_origin_websocket(const OriginPolicy& policy,
                                                    const BridgeRequest& request);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key, taken as it is (any length, any bytes).
std::string websocket_accept_key(std::string_view key);

// Where a request target's path stands after the leading "/", with the query cut off.
std::string_view target_path(std::string_view target);
std::string_view target_query(std::string_view target);

// The route table, built once and shared read-only by every connection.
struct BridgeRoutes {
    std::shared_ptr<const OriginPolicy> origin_policy;
};

}  // namespace velmo
