// The requests the bridge refuses, each with the refusal it answers, held once for the three places
// that must agree on them: the pure routes (routes_test), and the built program over HTTP/1.1
// (server_test) and over HTTP/2 (http2_test). In the black-box runs the web app origin is a closed
// port, so the proxy declines and the bridge's refusal is the answer; every refusal but not found
// carries REFUSAL_CONTENT_TYPE, and none carries Access-Control-Allow-Origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo::testing {

inline constexpr std::string_view REFUSAL_CONTENT_TYPE = "text/plain; charset=utf-8";

struct Refused {
    unsigned status = 404;
    std::string body;
};

inline const Refused NOT_FOUND{404, ""};
inline const Refused METHOD_NOT_ALLOWED{405, "HTTP method not allowed"};
inline const Refused ORIGIN_NOT_ALLOWED{403, "CORS request forbidden: origin not allowed"};
inline const Refused PREFLIGHT_METHOD_NOT_ALLOWED{
    403, "CORS request forbidden: request-method not allowed"};
inline const Refused NO_UPGRADE_TOKEN{400, "Connection header did not include 'upgrade'"};
inline Refused missing_header(std::string_view name) {
    return {400, "Missing request header \"" + std::string(name) + "\""};
}
inline Refused invalid_header(std::string_view name) {
    return {400, "Invalid request header \"" + std::string(name) + "\""};
}

using Fields = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view WEBSOCKET_KEY = "dGhlIHNhbXBsZSBub25jZQ==";

// A WebSocket opening handshake's fields, with `changes` made: a value replaces a field's (or adds
// the field), nothing removes it.
inline Fields handshake(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes = {}) {
    Fields fields = {{"Connection", "Upgrade"},
                     {"Upgrade", "websocket"},
                     {"Sec-WebSocket-Version", "13"},
                     {"Sec-WebSocket-Key", std::string(WEBSOCKET_KEY)}};
    for (const auto& [name, value] : changes) {
        std::erase_if(fields, [&](const auto& field) { return field.first == name; });
        if (value) {
            fields.emplace_back(name, *value);
        }
    }
    return fields;
}

struct RefusedRequest {
    std::string method;
    std::string target;
    Fields fields;
    Refused refusal;
    // A body, sent with its length.
    std::string body = {};
    // The refusal over HTTP/2 where it differs. HTTP/2 has no Connection or Upgrade field (RFC 9113
    // 8.2.2): a client leaves them out, so the WebSocket route finds no Connection field before any
    // later condition of the handshake.
    std::optional<Refused> over_http2 = std::nullopt;
};

inline std::string describe(const RefusedRequest& request) {
    std::string text = request.method + " " + request.target;
    for (const auto& [name, value] : request.fields) {
        text += " [" + name + ": " + value + "]";
    }
    return request.body.empty() ? text : text + " with a body";
}

inline std::vector<RefusedRequest> refused_requests() {
    const Fields no_fields;
    const auto origin = [](std::string value) { return Fields{{"Origin", std::move(value)}}; };
    const auto handshake_from = [](std::string value) {
        return handshake({{"Origin", std::move(value)}});
    };
    const auto missing_connection = missing_header("connection");
    std::vector<RefusedRequest> cases = {
        // Paths are matched segment by segment, as written.
        {"GET", "/nothing/here", no_fields, NOT_FOUND},
        {"PROPFIND", "/", no_fields, NOT_FOUND},
        {"GET", "/", handshake(), NOT_FOUND},
        {"GET", "/app/bridge", handshake(), NOT_FOUND},
        {"GET", "/Bridge", handshake(), NOT_FOUND},
        {"GET", "/bri%64ge", handshake(), NOT_FOUND},
        {"GET", "/bridgex", handshake(), NOT_FOUND},
        {"GET", "/bridge//", handshake(), NOT_FOUND},
        {"GET", "/bridge/x", handshake(), NOT_FOUND},
        {"GET", "/bridge/pingx", no_fields, NOT_FOUND},
        {"GET", "/bridge/Ping", no_fields, NOT_FOUND},
        {"GET", "/bridge/ping/x", no_fields, NOT_FOUND},

        // The ping route's form of the origin check: the allowed origins exactly as configured.
        {"GET", "/bridge/ping", origin("http://localhost:3002/"), ORIGIN_NOT_ALLOWED},
        {"GET", "/bridge/ping", origin("HTTP://localhost:3002"), ORIGIN_NOT_ALLOWED},
        {"GET", "/bridge/ping", origin("http://localhost:3003"), ORIGIN_NOT_ALLOWED},
        {"GET", "/bridge/ping", origin("https://app.velmo.dev:443"), ORIGIN_NOT_ALLOWED},
        {"GET", "/bridge/ping", origin("http://localhost:15037"), ORIGIN_NOT_ALLOWED},
        {"GET", "/bridge/ping", origin("null"), ORIGIN_NOT_ALLOWED},
        {"GET", "/bridge/ping", origin(""), ORIGIN_NOT_ALLOWED},
        // A preflight is never granted; the origin is checked first.
        {"OPTIONS",
         "/bridge/ping",
         {{"Origin", "http://localhost:3002"}, {"Access-Control-Request-Method", "GET"}},
         PREFLIGHT_METHOD_NOT_ALLOWED},
        {"OPTIONS", "/bridge/ping", origin("http://localhost:3002"), PREFLIGHT_METHOD_NOT_ALLOWED},
        {"OPTIONS",
         "/bridge/ping",
         {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "GET"}},
         ORIGIN_NOT_ALLOWED},
        // Only GET pings; the origin is checked before the method.
        {"POST", "/bridge/ping", no_fields, METHOD_NOT_ALLOWED},
        {"POST", "/bridge/ping", no_fields, METHOD_NOT_ALLOWED, "some body"},
        {"POST", "/bridge/ping", origin("http://evil.example"), ORIGIN_NOT_ALLOWED},

        // The WebSocket route's form of the origin check, which also accepts the server's own
        // origins, exactly as written.
        {"GET", "/bridge", handshake_from("http://localhost:15037/"), ORIGIN_NOT_ALLOWED},
        {"GET", "/bridge", handshake_from("http://127.0.0.1:15038"), ORIGIN_NOT_ALLOWED},
        {"GET", "/bridge", handshake_from("https://localhost:15037"), ORIGIN_NOT_ALLOWED},
        {"GET", "/bridge", handshake_from("http://evil.example"), ORIGIN_NOT_ALLOWED},
        {"GET", "/bridge", handshake_from("HTTP://localhost:3002"), ORIGIN_NOT_ALLOWED},
        {"GET", "/bridge", handshake_from("null"), ORIGIN_NOT_ALLOWED},

        // The handshake's conditions in their order, each broken alone.
        {"POST", "/bridge", handshake(), METHOD_NOT_ALLOWED},
        {"GET", "/bridge", handshake({{"Connection", std::nullopt}}), missing_connection},
        {"GET", "/bridge", handshake({{"Connection", "keep-alive"}}), NO_UPGRADE_TOKEN, "",
         missing_connection},
        {"GET", "/bridge", handshake({{"Upgrade", std::nullopt}}), missing_header("upgrade"), "",
         missing_connection},
        {"GET", "/bridge", handshake({{"Upgrade", "websocket, h2c"}}), invalid_header("upgrade"),
         "", missing_connection},
        {"GET", "/bridge", handshake({{"Sec-WebSocket-Version", std::nullopt}}),
         missing_header("sec-websocket-version"), "", missing_connection},
        {"GET", "/bridge", handshake({{"Sec-WebSocket-Version", "8"}}),
         invalid_header("sec-websocket-version"), "", missing_connection},
        {"GET", "/bridge", handshake({{"Sec-WebSocket-Key", std::nullopt}}),
         missing_header("sec-websocket-key"), "", missing_connection},
        // With several broken, the earliest is the one reported.
        {"GET", "/bridge", no_fields, missing_connection},
        {"GET",
         "/bridge",
         {{"Connection", "keep-alive"}},
         NO_UPGRADE_TOKEN,
         "",
         missing_connection},
        {"GET",
         "/bridge",
         {{"Connection", "Upgrade"}},
         missing_header("upgrade"),
         "",
         missing_connection},
        {"GET",
         "/bridge",
         {{"Connection", "Upgrade"}, {"Upgrade", "h2c"}},
         invalid_header("upgrade"),
         "",
         missing_connection},
        {"GET",
         "/bridge",
         {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}},
         missing_header("sec-websocket-version"),
         "",
         missing_connection},
        {"GET",
         "/bridge",
         {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "8"}},
         invalid_header("sec-websocket-version"),
         "",
         missing_connection},
        {"GET",
         "/bridge",
         {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}},
         missing_header("sec-websocket-key"),
         "",
         missing_connection},
        {"GET", "/bridge",
         handshake({{"Connection", std::nullopt}, {"Sec-WebSocket-Version", "8"}}),
         missing_connection},
    };
    return cases;
}

}  // namespace velmo::testing
