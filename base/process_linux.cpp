#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/exit_watch.h"

namespace velmo {

// A process descriptor, readable once the child has ended. glibc 2.36's <sys/pidfd.h> declares
// pidfd_open without C linkage, so C++ cannot link to it; the system call itself is the same. The
// descriptor is close-on-exec by the kernel's rule.
int open_exit_watch(pid_t child) noexcept {
    return static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
}

void reap_watched_child(int watch, pid_t) noexcept {
    siginfo_t status{};
    ::waitid(P_PIDFD, static_cast<id_t>(watch), &status, WEXITED);
}

}  // namespace velmo
