// How the memory of reply bodies is allocated and, once the bodies are freed, given back to the
// system.
#pragma once

#include <cstddef>

namespace velmo::proxy_detail {

// Reply bodies are allocated and freed on every worker thread, each with its own malloc arena.
// glibc's default trims an arena's free top back to the system once it exceeds twice the largest
// block recently freed, so that each few large replies the next one faulted in every page of its
// body anew (a 1 MiB reply cost more in page faults than in copying). Bodies up to
// REPLY_HEAP_LIMIT come from the arenas, and an arena keeps up to ARENA_KEEP_LIMIT of free top:
// enough for a few dozen 1 MiB replies at once on one worker, which a smaller limit turned back
// into page faults.
constexpr int REPLY_HEAP_LIMIT = 4 * 1024 * 1024;
constexpr int ARENA_KEEP_LIMIT = 32 * 1024 * 1024;

// Notes that a body of `size` bytes is being freed.
void note_body_release(std::size_t size) noexcept;

}  // namespace velmo::proxy_detail
