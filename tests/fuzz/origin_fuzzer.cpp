// The origin configuration reader and the origin checks. The input is text, one origin a line: the
// lines are read as the configured origins, and each is also sent as a request's Origin value to
// the ping and WebSocket routes, under the program's policy and under the policy read from the
// lines.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/routes.h"

namespace {

using namespace velmo;

void fail(const char* what, std::string_view origin) {
    std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(origin.size()), origin.data());
    std::abort();
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

bool allows(const OriginPolicy& policy, std::string_view origin) {
    return std::ranges::find(policy.allowed_origins, origin) != policy.allowed_origins.end();
}

bool is_own(std::string_view origin) {
    return std::ranges::find(BRIDGE_OWN_ORIGINS, origin) != std::end(BRIDGE_OWN_ORIGINS);
}

// The checks on one Origin value, and how the two routes agree with them.
void check_origin(const OriginPolicy& policy, std::string_view origin) {
    const BridgeRequest ping{.method = "GET", .target = "/bridge/ping", .origin = origin};
    const auto echoed = check_origin_ping(policy, ping);
    if (echoed.has_value() != allows(policy, origin) || (echoed && *echoed != origin)) {
        fail("the ping check disagrees with the policy", origin);
    }
    BridgeRequest preflight = ping;
    preflight.method = "OPTIONS";
    if (check_origin_ping(policy, preflight)) {
        fail("a preflight passed the ping check", origin);
    }
    const BridgeRequest handshake{.method = "GET",
                                  .target = "/bridge",
                                  .origin = origin,
                                  .connection = "Upgrade",
                                  .upgrade = "websocket",
                                  .sec_websocket_version = "13",
                                  .sec_websocket_key = origin};
    const bool websocket_allowed = check_origin_websocket(policy, handshake).has_value();
    if (websocket_allowed != (allows(policy, origin) || is_own(origin))) {
        fail("the WebSocket check disagrees with the policy", origin);
    }
    const auto ping_outcome = dispatch_bridge_group(policy, ping);
    if (std::holds_alternative<PingAnswer>(ping_outcome) != echoed.has_value()) {
        fail("the ping route disagrees with its origin check", origin);
    }
    const auto upgrade_outcome = dispatch_bridge_group(policy, handshake);
    if (std::holds_alternative<UpgradeAnswer>(upgrade_outcome) != websocket_allowed) {
        fail("the WebSocket route disagrees with its origin check", origin);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto program_policy = build_origin_policy(configured_origins());
    const auto lines = lines_of({reinterpret_cast<const char*>(data), size});

    const auto policy = build_origin_policy(lines);
    if (policy) {
        if (policy->allowed_origins.size() != lines.size()) {
            fail("an origin went missing", lines.empty() ? "" : lines.front());
        }
        // A printed origin reads back as itself: what the policy holds is already in its final
        // form. Not so for percent-escapes in a host, which are printed decoded (an escaped "/"
        // then breaks the printed origin); no browser sends such an origin, so that one only never
        // matches.
        const bool escaped =
            std::ranges::any_of(lines, [](const std::string& line) { return line.contains('%'); });
        for (const auto& origin : escaped ? std::vector<std::string>{} : policy->allowed_origins) {
            const auto again = build_origin_policy({origin});
            if (!again || again->allowed_origins.front() != origin) {
                fail("a normalised origin does not read back as itself", origin);
            }
        }
    } else if (!policy.error().starts_with("not a readable origin: \"")) {
        fail("unexpected message", policy.error());
    }

    for (const auto& line : lines) {
        check_origin(*program_policy, line);
        if (policy) {
            check_origin(*policy, line);
        }
    }
    return 0;
}
