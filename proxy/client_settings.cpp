#include "proxy/client_settings.h"

#include <cstdlib>

namespace velmo::proxy_detail {
namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace

ClientSettings read_client_settings() {
    ClientSettings settings;
    if (!environment("http_proxy")) {
        settings.upper_case_http_proxy = environment("HTTP_PROXY");
    }
    settings.ca_file = environment("SSL_CERT_FILE");
    settings.ca_dir = environment("SSL_CERT_DIR");
    return settings;
}

}  // namespace velmo::proxy_detail
