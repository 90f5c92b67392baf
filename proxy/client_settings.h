// What the proxy's HTTP client takes from the environment and the system.
#pragma once

#include <optional>
#include <string>

#include "proxy/system_proxy.h"

namespace velmo::proxy_detail {

// Settings read from the environment and the system once, when the client is made: a change of
// either reaches the clients made after it.
struct ClientSettings {
    // libcurl reads only the lower-case http_proxy (a guard against CGI's HTTP_PROXY request
    // header), but the environment of a desktop program may carry the upper-case spelling.
    std::optional<std::string> upper_case_http_proxy;
    // OpenSSL-based programs honour these in place of the system's trusted roots; libcurl does not
    // read them.
    std::optional<std::string> ca_file;
    std::optional<std::string> ca_dir;
    // Which proxies the environment names, which decides where the system's settings apply.
    ProxyEnvironment proxy_environment;
    // The system's proxies (macOS), or nothing.
    std::optional<SystemProxySettings> system_proxy;
};

ClientSettings read_client_settings();

}  // namespace velmo::proxy_detail
