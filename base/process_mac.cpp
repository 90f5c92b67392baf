#include <fcntl.h>
#include <sys/event.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/exit_watch.h"

namespace velmo {

// macOS has no process descriptors. A kqueue of the child's own holds one EVFILT_PROC watch for
// its exit, and the kqueue itself is readable while an event waits in it, so the event loop's
// reactor (itself a kqueue) watches it as it watches a socket: a wait for reading adds only an
// EVFILT_READ filter, the one a kqueue supports. A child that cannot be watched (one that has
// ended already, for which the system answers ESRCH) is reaped by the caller from a thread, where
// waitpid returns as soon as the child has ended.
int open_exit_watch(pid_t child) noexcept {
    const int queue = ::kqueue();
    if (queue < 0) {
        return -1;
    }
    struct kevent exit_event {};
    EV_SET(&exit_event, child, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
    if (::fcntl(queue, F_SETFD, FD_CLOEXEC) != 0 ||
        ::kevent(queue, &exit_event, 1, nullptr, 0, nullptr) != 0) {
        ::close(queue);
        return -1;
    }
    return queue;
}

// The exit event stays in the queue, which its owner closes; the child is defunct by now, so
// waitpid does not wait.
void reap_watched_child(int, pid_t child) noexcept {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace velmo
