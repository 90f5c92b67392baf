// The C library's allocator: how it keeps freed memory, and giving that memory back to the system.
#pragma once

namespace velmo {

// Sets the allocator up for the large, short-lived blocks that the proxy's reply bodies are: where
// they are placed and how much freed memory stays with the process (each platform's file gives the
// figures and their reasons). Call it first in main, before any other thread exists, since a thread
// keeps the heap it first allocated from; calling it again changes nothing.
void configure_allocator() noexcept;

// Gives the free memory that the allocator's heaps hold back to the system, as far as the
// allocator can. May take a while after a burst: it walks every heap.
void release_free_memory() noexcept;

}  // namespace velmo
