#include "base/web_app.h"

#include <algorithm>

#include "base/config.h"
#include "base/environment.h"
#include "base/url_opener.h"

namespace velmo {

std::error_code open_web_app() {
    return open_url(web_app_url());
}

bool should_open_at_startup(const std::vector<std::string>& arguments) {
    return std::find(arguments.begin(), arguments.end(), AUTO_RUN_FLAG) == arguments.end();
}

std::vector<std::string> process_arguments() {
    return own_arguments();
}

std::error_code startup_browser_open() {
    if (!should_open_at_startup(process_arguments())) {
        return {};
    }
    return open_web_app();
}

}  // namespace velmo
