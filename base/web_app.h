// When the program opens the web app: the start-up rule, apart from the opening itself
// (base/web_app_opener.h).
#pragma once

#include <string>
#include <vector>

namespace velmo {

// True unless one argument is exactly AUTO_RUN_FLAG (byte for byte, at any position, the program's
// own path included). Every other argument means nothing.
bool should_open_at_startup(const std::vector<std::string>& arguments);

// The process's own argument list, read from the system so that no thread has to be handed it.
std::vector<std::string> process_arguments();

}  // namespace velmo
