// The shell of the macOS program until it has a menu-bar item: it says that it runs without one,
// as the Linux program does without a session bus, and holds the main thread while the server
// thread serves, until the process is asked to end.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "app/desktop.h"
#include "app/shell.h"

namespace velmo {
namespace {

// The signals that ask the program to end: from the system at logout or `kill`, and Control-C in
// a terminal. Each ends it with status 0, as "Quit" does.
constexpr int END_SIGNALS[] = {SIGTERM, SIGINT};

// Written by the signal handler on whichever thread the signal reaches, read by the main thread.
int end_pipe[2] = {-1, -1};

extern "C" void on_end_signal(int) {
    const int saved = errno;
    const char byte = 0;
    (void)!::write(end_pipe[1], &byte, 1);
    errno = saved;
}

// A pipe whose reading end the main thread waits on; the handler only writes a byte, which is
// safe in a signal handler, where returning from main is not.
bool install_end_handlers() {
    if (::pipe(end_pipe) != 0) {
        return false;
    }
    for (const int fd : end_pipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    struct sigaction action {};
    action.sa_handler = on_end_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : END_SIGNALS) {
        if (::sigaction(signal, &action, nullptr) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

int run_shell(int, char**) {
    std::fprintf(stderr, "menu bar: not available on this build; %s\n", HEADLESS_NOTICE);
    if (!install_end_handlers()) {
        return fatal({"signal handlers", std::strerror(errno)});
    }
    char byte = 0;
    while (::read(end_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    return 0;
}

}  // namespace velmo
