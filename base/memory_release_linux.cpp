#include <malloc.h>

#include "base/memory_release.h"

namespace velmo {
namespace {

// Reply bodies are allocated and freed on every worker thread. glibc's default trims the heap's
// free top back to the system once it exceeds twice the largest block recently freed, so that each
// few large replies the next one faulted in every page of its body anew (a 1 MiB reply cost more in
// page faults than in copying). Bodies up to REPLY_HEAP_LIMIT come from the heap, and the heap
// keeps up to ARENA_KEEP_LIMIT of free top: enough for 50 clients' 1 MiB replies at once, which a
// smaller limit turned back into page faults (32 MiB, the most each thread's arena kept when every
// thread had one, cost half as much processor time again per 1 MiB reply in one arena).
constexpr int REPLY_HEAP_LIMIT = 4 * 1024 * 1024;
constexpr int ARENA_KEEP_LIMIT = 64 * 1024 * 1024;
// Every thread allocates from the one main arena. By default each thread gets an arena of its own,
// and malloc_trim gives back the free top of the main arena only: the other arenas' tops stayed
// resident at their highest mark, so that under hours of mixed traffic resident memory crept up by
// several MiB while the live heap stayed flat. With one arena the trim after a lull reaches all of
// it; the locking this adds is small beside copying a body, as small blocks come from each thread's
// cache without it.
constexpr int ARENA_COUNT = 1;

}  // namespace

void configure_allocator() noexcept {
    mallopt(M_ARENA_MAX, ARENA_COUNT);
    mallopt(M_MMAP_THRESHOLD, REPLY_HEAP_LIMIT);
    mallopt(M_TRIM_THRESHOLD, ARENA_KEEP_LIMIT);
}

void release_free_memory() noexcept {
    malloc_trim(0);
}

}  // namespace velmo
