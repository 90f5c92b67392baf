#include "base/url_opener_system.h"

namespace velmo {

// Part of every macOS installation: it hands the URL to Launch Services, which opens the user's
// default browser and leaves it running on its own, so the opener ends at once.
const char* const URL_OPENER = "/usr/bin/open";

UrlOpenFailure opener_failure(std::error_code error) {
    return {.error = error,
            .opener = URL_OPENER,
            .remedy = "report it: /usr/bin/open comes with macOS and should always start"};
}

}  // namespace velmo
