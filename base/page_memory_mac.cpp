#include <sys/mman.h>

#include "base/page_memory.h"

namespace velmo {

// macOS's MADV_DONTNEED only marks the pages as unlikely to be used, keeping them resident with
// their contents. A new anonymous mapping laid over the range frees them and reads as zero, in the
// same place.
bool discard_pages(std::byte* pages, std::size_t size) noexcept {
    return ::mmap(pages, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                  0) != MAP_FAILED;
}

}  // namespace velmo
