// Process entry: prepare the process, start the bridge server on a thread of its own, then give the
// main thread to the desktop shell for the rest of the process's life.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "app/shell.h"
#include "proxy/proxy.h"
#include "server/server.h"

namespace {

// Each relay holds two descriptors and each connection one: the usual soft limit of 1,024 would cap
// the bridge at about 500 relays although the system allows far more. Every descriptor wait in the
// program goes through epoll or poll, never select, so no descriptor number is too high for it.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
        return;
    }
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::fprintf(stderr, "raising the open-file limit failed: %s\n", std::strerror(errno));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists: the allocator fixes a thread's arena at its first allocation.
    velmo::configure_allocator();
    // A write to a peer that has gone away must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();

    // The server starts before anything else that can fail, so the bridge is up even if the shell
    // is not.
    try {
        std::thread(velmo::run_bridge_server).detach();
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "failed to spawn thread: %s\n", error.what());
        return 1;
    }

    // The server thread is never joined and may still be serving: the process ends here, without
    // running static destructors under it.
    const int status = velmo::run_shell(argc, argv);
    std::fflush(nullptr);
    _exit(status);
}
