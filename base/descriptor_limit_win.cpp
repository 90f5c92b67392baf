#include "base/descriptor_limit.h"

namespace velmo {

// Windows counts no sockets or handles against a per-process limit that a program could raise:
// only the system's memory bounds them.

std::optional<std::size_t> descriptor_limit() noexcept {
    return std::nullopt;
}

std::error_code raise_descriptor_limit() noexcept {
    return {};
}

}  // namespace velmo
