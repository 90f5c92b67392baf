#include <malloc.h>

#include "base/memory_release.h"

namespace velmo {

void configure_allocator() noexcept {
    // The Windows heap has no such settings: blocks of about half a MiB and more are mapped on
    // their own and unmapped when freed, and free ranges within the heap are decommitted by
    // the heap itself.
}

void release_free_memory() noexcept {
    // The C runtime's own compaction of the heap that malloc uses (not always the process's
    // default heap). Under wine it gives nothing back: 200 MiB freed in 1 MiB blocks went back
    // at free already (working set 208 to 7 MiB), and of 200 MiB in 256 KiB blocks 16 MiB stayed
    // both before and after it, as after HeapCompact on every heap.
    _heapmin();
}

}  // namespace velmo
