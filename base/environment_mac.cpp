#include <crt_externs.h>
#include <mach-o/dyld.h>

#include "base/environment.h"
#include "base/executable_path.h"

namespace velmo {

// macOS has no /proc: the C runtime keeps the arguments main was given, and dyld the path the
// executable was loaded from.
std::vector<std::string> own_arguments() {
    const int count = *_NSGetArgc();
    char** const values = *_NSGetArgv();
    return std::vector<std::string>(values, values + count);
}

std::expected<std::filesystem::path, std::error_code> own_executable() {
    return read_executable_path(_NSGetExecutablePath);
}

}  // namespace velmo
