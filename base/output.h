// Writing to standard output without the C library's buffer, for lines that must be out at once.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace velmo {

// Writes `pieces` to standard output, in one system call where they fit it, and all of them unless
// the output fails. At most OUTPUT_PIECES_LIMIT pieces.
void write_standard_output(std::span<const std::string_view> pieces) noexcept;

inline constexpr std::size_t OUTPUT_PIECES_LIMIT = 16;

// Writes of at most this many bytes reach a pipe whole, never interleaved with another writer's.
std::size_t atomic_output_size() noexcept;

}  // namespace velmo
