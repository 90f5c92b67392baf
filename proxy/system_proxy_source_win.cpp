#include "proxy/system_proxy_source.h"

namespace velmo::proxy_detail {

// This system's programs take their proxy from the environment alone.
std::optional<SystemProxySettings> read_system_proxy_settings() {
    return std::nullopt;
}

}  // namespace velmo::proxy_detail
