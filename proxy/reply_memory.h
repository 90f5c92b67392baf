// Giving the memory of freed reply bodies back to the system. How the allocator places them is set
// up once for the whole process (base/memory_release.h).
#pragma once

#include <cstddef>

namespace velmo::proxy_detail {

// Notes that a body of `size` bytes is being freed.
void note_body_release(std::size_t size) noexcept;

}  // namespace velmo::proxy_detail
