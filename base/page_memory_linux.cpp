#include <sys/mman.h>

#include "base/page_memory.h"

namespace velmo {

// Linux frees private anonymous pages at once; they read as zero when next touched.
bool discard_pages(std::byte* pages, std::size_t size) noexcept {
    return ::madvise(pages, size, MADV_DONTNEED) == 0;
}

}  // namespace velmo
