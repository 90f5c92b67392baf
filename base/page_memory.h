// Memory taken from the system by whole pages, for buffers that must cost nothing until used.
#pragma once

#include <cstddef>
#include <expected>
#include <system_error>

namespace velmo {

// Maps `size` bytes of private pages, readable and writable. They read as zero and become resident
// only when first written, so a large buffer costs next to nothing until it is filled.
std::expected<std::byte*, std::error_code> map_pages(std::size_t size) noexcept;

// Gives the memory of `size` bytes of mapped pages from `pages` (a page boundary) back to the
// system: they stay mapped, read as zero again and are resident only once written anew. False when
// that failed, and the pages keep their memory.
bool discard_pages(std::byte* pages, std::size_t size) noexcept;

// Unmaps what map_pages mapped, `size` its size.
void unmap_pages(std::byte* pages, std::size_t size) noexcept;

}  // namespace velmo
