// Process entry: prepare the process, start the bridge server on a thread of its own, then give the
// main thread to the desktop shell for the rest of the process's life.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <system_error>
#include <thread>

#include "app/shell.h"
#include "server/server.h"

int main(int argc, char** argv) {
    // A write to a peer that has gone away must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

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
