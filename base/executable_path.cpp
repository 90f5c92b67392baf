#include "base/executable_path.h"

#include <algorithm>
#include <string>

namespace velmo {
namespace {

// MAXPATHLEN on macOS: every path the system can open fits, so the first call is almost always
// the only one.
constexpr std::uint32_t FIRST_PATH_BUFFER_SIZE = 1024;
// The size a query asks for is the whole path's, so the second call fits; a third is allowed for a
// path that grew in between (the program moved while it starts), and no more, so that a query
// that always asks for more cannot keep the caller.
constexpr int PATH_QUERY_ATTEMPTS = 3;

}  // namespace

std::expected<std::filesystem::path, std::error_code> read_executable_path(
    const ExecutablePathQuery& query) {
    std::string buffer(FIRST_PATH_BUFFER_SIZE, '\0');
    for (int attempt = 0; attempt < PATH_QUERY_ATTEMPTS; ++attempt) {
        auto size = static_cast<std::uint32_t>(buffer.size());
        if (query(buffer.data(), &size) == 0) {
            // The path ends at its NUL; a query that wrote none filled the buffer.
            buffer.resize(std::min(buffer.find('\0'), buffer.size()));
            std::error_code ec;
            auto resolved = std::filesystem::canonical(buffer, ec);
            if (ec) {
                return std::unexpected(ec);
            }
            return resolved;
        }
        // A query that fails without asking for more room would fail the same way again.
        if (size <= buffer.size()) {
            break;
        }
        buffer.assign(size, '\0');
    }
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
}

}  // namespace velmo
