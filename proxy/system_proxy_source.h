// Where the system keeps its proxy settings, per platform: macOS's dynamic store; Linux and
// Windows give none (their programs read the environment only).
#pragma once

#include <optional>

#include "proxy/system_proxy.h"

namespace velmo::proxy_detail {

// The system's settings, or nothing when it has none or they cannot be read. A failure is
// reported once on standard error and otherwise reads as no system proxy: the environment
// still serves.
std::optional<SystemProxySettings> read_system_proxy_settings();

}  // namespace velmo::proxy_detail
