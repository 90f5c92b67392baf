#include "base/web_app.h"

#include <algorithm>

#include "base/config.h"
#include "base/environment.h"

namespace velmo {

bool should_open_at_startup(const std::vector<std::string>& arguments) {
    return std::find(arguments.begin(), arguments.end(), AUTO_RUN_FLAG) == arguments.end();
}

std::vector<std::string> process_arguments() {
    return own_arguments();
}

}  // namespace velmo
