#include <fstream>
#include <iterator>

#include "base/environment.h"

namespace velmo {
namespace {

// Where Linux reports the running executable and its arguments.
constexpr const char* OWN_EXECUTABLE_LINK = "/proc/self/exe";
constexpr const char* OWN_COMMAND_LINE = "/proc/self/cmdline";

}  // namespace

std::vector<std::string> own_arguments() {
    std::ifstream file(OWN_COMMAND_LINE, std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<std::string> arguments;
    for (std::size_t start = 0; start < all.size();) {
        const std::size_t end = all.find('\0', start);
        arguments.push_back(all.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return arguments;
}

std::expected<std::filesystem::path, std::error_code> own_executable() {
    std::error_code ec;
    auto executable = std::filesystem::read_symlink(OWN_EXECUTABLE_LINK, ec);
    if (ec) {
        return std::unexpected(ec);
    }
    return executable;
}

}  // namespace velmo
