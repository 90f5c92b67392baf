#include <malloc.h>

#include "base/memory_release.h"

namespace velmo {

void configure_allocator_settings(const AllocatorSettings& settings) noexcept {
    mallopt(M_ARENA_MAX, settings.heap_count);
    mallopt(M_MMAP_THRESHOLD, settings.separate_block_size);
    mallopt(M_TRIM_THRESHOLD, settings.kept_free_top);
}

void release_free_memory() noexcept {
    malloc_trim(0);
}

}  // namespace velmo
