#include "base/config.h"

#include <cstdlib>

namespace velmo {
namespace {

std::string from_environment(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

const std::string& web_app_origin() {
    static const std::string origin =
        from_environment("VELMO_WEB_APP_ORIGIN", VELMO_DEFAULT_WEB_APP_ORIGIN);
    return origin;
}

const std::string& beta_origin() {
    static const std::string origin =
        from_environment("VELMO_BETA_ORIGIN", VELMO_DEFAULT_BETA_ORIGIN);
    return origin;
}

std::string web_app_url() {
    return web_app_origin() + "/?desktop=true";
}

}  // namespace velmo
