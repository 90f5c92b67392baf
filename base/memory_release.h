// The C library's allocator: how it keeps freed memory, and giving that memory back to the system.
#pragma once

namespace velmo {

// How the allocator holds large, short-lived blocks (proxy/reply_memory.h gives the figures and
// their reasons).
struct AllocatorSettings {
    // Blocks of this size or more are mapped apart from the heap, and unmapped when freed.
    int separate_block_size;
    // The free top of a heap that stays with the process when blocks are freed.
    int kept_free_top;
    // How many heaps (arenas) the threads share.
    int heap_count;
};

// Applies `settings` where the allocator takes them (glibc's); elsewhere the allocator keeps its
// own policy. Must run before a second thread allocates.
void configure_allocator_settings(const AllocatorSettings& settings) noexcept;

// Gives the free memory that the allocator's heaps hold back to the system, as far as the
// allocator can. May take a while after a burst: it walks every heap.
void release_free_memory() noexcept;

}  // namespace velmo
