#include "server/routes.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>

#include "base/base64.h"
#include "base/config.h"
#include "base/sha1.h"
#include "base/text.h"

namespace velmo {
namespace {

constexpr std::string_view WEBSOCKET_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool contains_token(std::string_view list, std::string_view token) {
    return std::ranges::any_of(list_elements(list), [token](std::string_view element) {
        return equals_ignoring_case(element, token);
    });
}

// The path after the leading "/", split at the first segment: {segment, what follows it}.
std::pair<std::string_view, std::string_view> first_segment(std::string_view rest) {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
        return {rest, {}};
    }
    return {rest.substr(0, slash), rest.substr(slash)};
}

// A path ends after a segment when nothing, or a single "/", is left.
bool path_ends(std::string_view after_segment) {
    return after_segment.empty() || after_segment == "/";
}

bool is_allowed(const OriginPolicy& policy, std::string_view origin) {
    return std::ranges::find(policy.allowed_origins, origin) != policy.allowed_origins.end();
}

std::optional<std::string> normalize_origin(std::string_view text) {
    const auto separator = text.find("://");
    if (separator == std::string_view::npos || separator == 0) {
        return std::nullopt;
    }
    const std::string_view scheme = text.substr(0, separator);
    if (!std::isalpha(static_cast<unsigned char>(scheme.front())) ||
        !std::ranges::all_of(scheme, [](unsigned char c) {
            return std::isalnum(c) || c == '+' || c == '-' || c == '.';
        })) {
        return std::nullopt;
    }
    const auto authority = boost::urls::parse_authority(text.substr(separator + 3));
    if (!authority || authority->has_userinfo() || authority->host().empty() ||
        (authority->has_port() && (authority->port().empty() || authority->port_number() == 0))) {
        return std::nullopt;
    }
    std::string printed = std::string(scheme) + "://" + std::string(authority->host());
    if (authority->has_port()) {
        printed += ":" + std::to_string(authority->port_number());
    }
    return printed;
}

std::expected<void, Refusal> check_handshake(const BridgeRequest& request) {
    if (request.method != "GET") {
        return std::unexpected(method_not_allowed());
    }
    if (!request.connection) {
        return std::unexpected(missing_header("connection"));
    }
    if (!contains_token(*request.connection, "upgrade")) {
        return std::unexpected(no_upgrade_token());
    }
    if (!request.upgrade) {
        return std::unexpected(missing_header("upgrade"));
    }
    if (!equals_ignoring_case(*request.upgrade, "websocket")) {
        return std::unexpected(invalid_header("upgrade"));
    }
    if (!request.sec_websocket_version) {
        return std::unexpected(missing_header("sec-websocket-version"));
    }
    if (*request.sec_websocket_version != "13") {
        return std::unexpected(invalid_header("sec-websocket-version"));
    }
    if (!request.sec_websocket_key) {
        return std::unexpected(missing_header("sec-websocket-key"));
    }
    return {};
}

std::variant<PingAnswer, Refusal> ping_route(const OriginPolicy& policy,
                                             const BridgeRequest& request,
                                             std::string_view after_bridge) {
    auto origin = check_origin_ping(policy, request);
    if (!origin) {
        return origin.error();
    }
    if (request.method != "GET") {
        return method_not_allowed();
    }
    if (after_bridge.empty()) {
        return not_found();
    }
    const auto [segment, rest] = first_segment(after_bridge.substr(1));
    if (segment != PING_SEGMENT || !path_ends(rest)) {
        return not_found();
    }
    return PingAnswer{std::move(*origin)};
}

std::variant<UpgradeAnswer, Refusal> websocket_route(const OriginPolicy& policy,
                                                     const BridgeRequest& request,
                                                     std::string_view after_bridge) {
    if (!path_ends(after_bridge)) {
        return not_found();
    }
    if (auto origin = check_origin_websocket(policy, request); !origin) {
        return origin.error();
    }
    if (auto handshake = check_handshake(request); !handshake) {
        return handshake.error();
    }
    return UpgradeAnswer{websocket_accept_key(*request.sec_websocket_key)};
}

}  // namespace

Refusal not_found() {
    return {404, {}};
}
Refusal method_not_allowed() {
    return {405, "HTTP method not allowed"};
}
Refusal origin_not_allowed() {
    return {403, "CORS request forbidden: origin not allowed"};
}
Refusal preflight_method_not_allowed() {
    return {403, "CORS request forbidden: request-method not allowed"};
}
Refusal missing_header(std::string_view name) {
    return {400, "Missing request header \"" + std::string(name) + "\""};
}
Refusal invalid_header(std::string_view name) {
    return {400, "Invalid request header \"" + std::string(name) + "\""};
}
Refusal no_upgrade_token() {
    return {400, "Connection header did not include 'upgrade'"};
}

Refusal merge_refusals(const Refusal& earlier, const Refusal& later) {
    if (earlier.status == 404) {
        return later;
    }
    if (later.status == 404) {
        return earlier;
    }
    if (earlier.status == 405) {
        return later;
    }
    if (later.status == 405) {
        return earlier;
    }
    return earlier.status > later.status ? earlier : later;
}

std::string_view refusal_content_type(const Refusal& refusal) {
    return refusal.status == 404 ? std::string_view{} : "text/plain; charset=utf-8";
}

std::expected<OriginPolicy, std::string> build_origin_policy(
    const std::vector<std::string>& origins) {
    OriginPolicy policy;
    for (const auto& text : origins) {
        auto normalized = normalize_origin(text);
        if (!normalized) {
            return std::unexpected("not a readable origin: \"" + text + "\"");
        }
        policy.allowed_origins.push_back(std::move(*normalized));
    }
    return policy;
}

std::vector<std::string> configured_origins() {
    return {web_app_origin(), beta_origin(), std::string(LOCAL_DEV_ORIGIN)};
}

std::expected<std::optional<std::string>, Refusal> check_origin_ping(const OriginPolicy& policy,
                                                                     const BridgeRequest& request) {
    if (!request.origin) {
        return std::nullopt;
    }
    if (!is_allowed(policy, *request.origin)) {
        return std::unexpected(origin_not_allowed());
    }
    // No method is permitted for a preflight, so a preflight is never answered here.
    if (request.method == "OPTIONS") {
        return std::unexpected(preflight_method_not_allowed());
    }
    return std::string(*request.origin);
}

std::expected<void, Refusal> check_origin_websocket(const OriginPolicy& policy,
                                                    const BridgeRequest& request) {
    if (!request.origin || is_allowed(policy, *request.origin) ||
        std::ranges::find(BRIDGE_OWN_ORIGINS, *request.origin) != std::end(BRIDGE_OWN_ORIGINS)) {
        return {};
    }
    return std::unexpected(origin_not_allowed());
}

BridgeOutcome dispatch_bridge_group(const OriginPolicy& policy, const BridgeRequest& request) {
    const std::string_view path = target_path(request.target);
    const auto [segment, after_bridge] = first_segment(path);
    if (segment != BRIDGE_SEGMENT) {
        return not_found();
    }
    auto ping = ping_route(policy, request, after_bridge);
    if (auto* answer = std::get_if<PingAnswer>(&ping)) {
        return std::move(*answer);
    }
    auto upgrade = websocket_route(policy, request, after_bridge);
    if (auto* answer = std::get_if<UpgradeAnswer>(&upgrade)) {
        return std::move(*answer);
    }
    return merge_refusals(std::get<Refusal>(ping), std::get<Refusal>(upgrade));
}

std::string websocket_accept_key(std::string_view key) {
    return encode_base64(sha1_digest(std::string(key) + std::string(WEBSOCKET_GUID)));
}

std::string_view target_path(std::string_view target) {
    // An absolute-form target ("http://host/path") is routed by its path, as an origin-form one is.
    if (!target.starts_with('/')) {
        if (const auto scheme_end = target.find("://"); scheme_end != std::string_view::npos) {
            const auto path_start = target.find_first_of("/?", scheme_end + 3);
            target = path_start == std::string_view::npos ? std::string_view{}
                                                          : target.substr(path_start);
        }
    }
    if (target.starts_with('/')) {
        target.remove_prefix(1);
    }
    return target.substr(0, target.find('?'));
}

std::string_view target_query(std::string_view target) {
    const auto question = target.find('?');
    return question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
}

}  // namespace velmo
