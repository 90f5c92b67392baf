// The process's limit on open descriptors (files and sockets alike), where the system has one.
#pragma once

#include <cstddef>
#include <optional>
#include <system_error>

namespace velmo {

// How many descriptors the process may have open at once: none when the system sets no such
// limit (or it cannot be read). Read anew each time, since it may be raised while the program runs.
std::optional<std::size_t> descriptor_limit() noexcept;

// Raises the limit as far as the system lets the process raise it by itself; the error when that
// failed.
std::error_code raise_descriptor_limit() noexcept;

}  // namespace velmo
