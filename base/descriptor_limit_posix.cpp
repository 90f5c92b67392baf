#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "base/descriptor_limit.h"

namespace velmo {

// The highest soft limit this system accepts, besides the hard limit (each system's file of
// descriptor_limit).
extern const rlim_t DESCRIPTOR_LIMIT_CEILING;

std::optional<std::size_t> descriptor_limit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    return limit.rlim_cur;
}

std::error_code raise_descriptor_limit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return {};
    }
    const rlim_t raised = std::min(limit.rlim_max, DESCRIPTOR_LIMIT_CEILING);
    if (limit.rlim_cur >= raised) {
        return {};
    }
    limit.rlim_cur = raised;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return std::error_code(errno, std::system_category());
    }
    return {};
}

}  // namespace velmo
