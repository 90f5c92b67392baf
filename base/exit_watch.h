// How a POSIX system lets an event loop learn of one child's end (base/process.h): a descriptor
// that becomes readable once the child has ended. Each system's file of process implements it.
#pragma once

#include <sys/types.h>

namespace velmo {

// A close-on-exec descriptor that becomes readable when `child` has ended, owned by the caller; -1
// when the system cannot watch this child, and the caller waits for it on a thread instead.
int open_exit_watch(pid_t child) noexcept;

// After `watch` was readable: collects `child`'s exit status, so that no defunct process remains.
void reap_watched_child(int watch, pid_t child) noexcept;

}  // namespace velmo
