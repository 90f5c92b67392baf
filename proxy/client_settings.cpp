#include "proxy/client_settings.h"

#include <cstdio>
#include <cstdlib>

#include "proxy/system_proxy_source.h"

namespace velmo::proxy_detail {
namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

// curl reads either spelling of these but the lower case first, as we do.
bool names_proxy(const char* lower, const char* upper) {
    return environment(lower) || environment(upper);
}

}  // namespace

ClientSettings read_client_settings() {
    ClientSettings settings;
    if (!environment("http_proxy")) {
        settings.upper_case_http_proxy = environment("HTTP_PROXY");
    }
    settings.ca_file = environment("SSL_CERT_FILE");
    settings.ca_dir = environment("SSL_CERT_DIR");
    settings.proxy_environment = {
        .names_http_proxy = names_proxy("http_proxy", "HTTP_PROXY"),
        .names_https_proxy = names_proxy("https_proxy", "HTTPS_PROXY"),
        .names_all_proxy = names_proxy("all_proxy", "ALL_PROXY"),
        .no_proxy = environment("no_proxy").or_else([] { return environment("NO_PROXY"); }),
    };
    settings.system_proxy = read_system_proxy_settings();
    if (settings.system_proxy) {
        // The user is told which of their exceptions still go through the proxy.
        for (const auto& entry : curl_no_proxy_list(settings.system_proxy->exceptions).left_out) {
            std::fprintf(stderr,
                         "proxy: the system's proxy exception \"%s\" cannot be honoured; its hosts "
                         "use the proxy\n",
                         entry.c_str());
        }
    }
    return settings;
}

}  // namespace velmo::proxy_detail
