#include <cstdlib>
#include <string>

#include "base/url_opener_system.h"

namespace velmo {

const char* const URL_OPENER = "xdg-open";

UrlOpenFailure opener_failure(std::error_code error) {
    const char* path = std::getenv("PATH");
    return {.error = error,
            .opener = std::string(URL_OPENER) +
                      " (looked for on PATH: " + (path != nullptr ? path : "unset") + ")",
            .remedy =
                "install xdg-utils, which provides xdg-open, so that Velmo can open it for "
                "you"};
}

}  // namespace velmo
