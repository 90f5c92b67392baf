#include <malloc/malloc.h>

#include "base/memory_release.h"

namespace velmo {

// macOS's allocator has no settings like glibc's mallopt: which sizes it maps on their own and how
// much freed memory its zones keep are its choice, and release_free_memory asks for that memory
// back after a burst.
void configure_allocator() noexcept {}

// Asks every malloc zone (a null zone means all of them) to give back as much free memory as it
// can; a goal of 0 sets no bound on how much.
void release_free_memory() noexcept {
    malloc_zone_pressure_relief(nullptr, 0);
}

}  // namespace velmo
