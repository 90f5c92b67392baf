// Process entry: prepare the process, start the bridge server on a thread of its own, then give the
// main thread to the desktop shell for the rest of the process's life.
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "app/shell.h"
#include "base/memory_release.h"
#include "base/process_setup.h"
#include "proxy/proxy.h"
#include "server/server.h"

int main(int argc, char** argv) {
    // Before any thread exists: the allocator fixes a thread's arena at its first allocation.
    velmo::configure_allocator();
    velmo::prepare_process();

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
    std::_Exit(status);
}
